# The measuring and reporting half of tools/facility. The tool builds the
# network namespaces, starts the simulators and the IOCs and takes it all
# down again; this module measures a run from outside the namespaces (its
# clients run inside them through `ip netns exec`) and writes the report.
#
#   perl -I test/common -MCavRcvrFacility -e 'exit CavRcvrFacility::main(@ARGV)' -- WHAT ...
#
#   round-trip ADDR PORT [WAIT]
#                           BPM reads by a plain UDP client, each given WAIT
#                           seconds (default 1); prints
#                           "MEDIAN (max MAX, N/40 answered)" in ms
#   measure OPTIONS         one run, once the IOCs are up (see measure())
#   budget WINDOW           the seconds measure may take at most, for a
#                           window of WINDOW seconds
#   failed RUN LOSS DELAY WHAT
#                           the report row of a run that could not start
#                           or was stopped
#   report OPTIONS          the report of every run so far
#
# The Channel Access environment of the hosts is the one this process runs
# with: `ip netns exec` hands it on to the clients it starts.
package CavRcvrFacility;
use strict;
use warnings;

use Exporter 'import';
use Getopt::Long qw(GetOptionsFromArray);
use IO::Select;
use IO::Socket::INET;
use POSIX qw(:sys_wait_h);
use Time::HiRes qw(time sleep);
use CavRcvrProcs qw(spawn stop slurp);

our @EXPORT_OK = qw(round_trip record_names count_flaps connected_count spread cpu_ticks
                    parse_count report_row summary_lines);

# ---------------------------------------------------------------------------
# Small pieces

# The exchange round trip: n BPM reads (function 1, register group 65) to
# one receiver, one at a time, each given wait seconds (default 1). A reply
# counts for the read whose task id it carries: one that comes after its
# read was given up is no answer to the next. Returns the median and the
# largest in ms and how many were answered, or undef when none was.
sub round_trip {
    my ($addr, $port, $n, $wait) = @_;
    $n //= 40;
    $wait //= 1;
    my $s = IO::Socket::INET->new(PeerAddr => $addr, PeerPort => $port, Proto => 'udp')
        or return undef;
    my $sel = IO::Select->new($s);
    my @t;
    for my $k (1 .. $n) {
        my $task = $k & 0xff;
        my $t0 = time;
        $s->send(pack('CCCCnn', 1, 0, 65, $task, 0, 0));
        while ((my $left = $t0 + $wait - time) > 0) {
            # (a refusal makes the socket readable too, and its recv fails)
            last unless $sel->can_read($left) && defined $s->recv(my $buf, 100);
            next unless length($buf) >= 4 && unpack('x3C', $buf) == $task;
            push @t, 1000 * (time - $t0);
            last;
        }
    }
    return undef unless @t;
    @t = sort { $a <=> $b } @t;
    return { median => $t[int($#t / 2)], max => $t[-1], answered => scalar @t, of => $n };
}

sub round_trip_text {
    my ($r) = @_;
    return sprintf('%.2f (max %.2f, %d/%d answered)', $r->{median}, $r->{max}, $r->{answered}, $r->{of});
}

# The name of every record of one receiver (what follows the receiver's
# prefix), from the template.
sub record_names {
    my ($template) = @_;
    my @names;
    for (split /\n/, slurp($template)) {
        push @names, $1 if /^record\([a-z]*, *"\$\(P\)\$\(R=\$\(N\):\)([A-Za-z0-9]*)"/;
    }
    return @names;
}

# Online -> Offline changes in a `camonitor -t n` output of Online PVs: the
# first value of each PV is where it starts, every change from another
# value to Offline after it counts. Returns the changes, how many PVs had
# any, the most on one PV, and how many of the `total` PVs had 0, 1, 2, ...
# changes (a list indexed by the count).
sub count_flaps {
    my ($text, $total) = @_;
    my (%last, %n);
    for (split /\n/, $text) {
        next unless /^(\S+)\s+(Online|Offline)\b/;
        my ($pv, $v) = ($1, $2);
        $n{$pv}++ if defined $last{$pv} && $last{$pv} ne 'Offline' && $v eq 'Offline';
        $last{$pv} = $v;
    }
    my ($sum, $max) = (0, 0);
    my @dist;
    for my $c (values %n) {
        $sum += $c;
        $max = $c if $c > $max;
        $dist[$c]++;
    }
    $dist[0] = $total - keys %n;
    $_ //= 0 for @dist;
    return { changes => $sum, pvs => scalar keys %n, max => $max, dist => \@dist };
}

# How many of npv PVs a `caget -w W` of them all connected, from its output
# (stdout and stderr): each PV that did not is a line of its own. When the
# connect wait runs out before every PV is connected, caget prints only
# "Channel connect timed out: some PV(s) not found." and no value at all,
# so there is no count: undef, "not all".
sub connected_count {
    my ($text, $npv) = @_;
    return undef if $text =~ /^Channel connect timed out/m;
    my $nfail = grep { /not connected|not found/i } split /\n/, $text;
    return $npv - $nfail;
}

# "MEAN (MIN-MAX)" of a list of figures, each printed with fmt.
sub spread {
    my ($fmt, @v) = @_;
    return '-' unless @v;
    my ($mn, $mx, $s) = ($v[0], $v[0], 0);
    for (@v) { $s += $_; $mn = $_ if $_ < $mn; $mx = $_ if $_ > $mx; }
    return sprintf("$fmt ($fmt-$fmt)", $s / @v, $mn, $mx);
}

# User plus system time of a process, in clock ticks (0 when it is gone).
sub cpu_ticks {
    my ($pid) = @_;
    my $stat = slurp("/proc/$pid/stat");
    # the fields after the command name, which ends at the last ')'
    return 0 unless $stat =~ /\)\s+(.*)$/s;
    my @f = split ' ', $1;
    return ($f[11] // 0) + ($f[12] // 0);
}

# The number in a simulator's answer "ok N" (N decimal or 0x hex); undef
# for anything else.
sub parse_count {
    my ($answer) = @_;
    return undef unless defined $answer && $answer =~ /^ok\s+(0x[0-9a-f]+|\d+)\b/i;
    my $v = $1;
    return $v =~ /^0x/i ? hex($v) : $v + 0;
}

# ---------------------------------------------------------------------------
# Running the clients

# Runs a command and returns its standard output; standard error goes to
# /dev/null, or with it when merge is set. With out => FILE the output goes
# there instead (and '' is returned). The exit status is in $?.
sub command {
    my ($cmd, %o) = @_;
    my ($rd, $wr);
    pipe($rd, $wr) or die "pipe: $!" unless $o{out};
    my $pid = fork();
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        open(STDIN, '<', '/dev/null') or POSIX::_exit(126);
        if ($o{out}) {
            open(STDOUT, '>', $o{out}) or POSIX::_exit(126);
        } else {
            close $rd;
            open(STDOUT, '>&', $wr) or POSIX::_exit(126);
        }
        if ($o{merge}) { open(STDERR, '>&', \*STDOUT) or POSIX::_exit(126); }
        else           { open(STDERR, '>', '/dev/null') or POSIX::_exit(126); }
        { no warnings 'exec'; exec { $cmd->[0] } @$cmd; }
        POSIX::_exit(127);
    }
    my $text = '';
    unless ($o{out}) {
        close $wr;
        local $/;
        $text = <$rd> // '';
        close $rd;
    }
    waitpid($pid, 0);
    return $text;
}

my %cfg;           # the run being measured

sub in_ns { my ($host, @cmd) = @_; return ('ip', 'netns', 'exec', "$cfg{ns}-$host", @cmd); }

# One command to the simulator of IOC host i; the second word of its answer.
sub simctl {
    my ($i, @args) = @_;
    my $out = command([in_ns('rcvr', "$cfg{bin}/cavRcvrSim", '--ctl', '-t', 2,
                             $cfg{ctl_ports}[$i - 1], @args)]);
    my ($first) = split /\n/, $out;
    return $first;
}

sub sim_value { my ($v) = parse_count(simctl(@_)); return $v; }

# A simulator counter summed over one IOC's receivers.
sub sim_count {
    my ($i, $what) = @_;
    my $sum = 0;
    $sum += sim_value($i, $what, $_) // 0 for 0 .. $cfg{rcvrs} - 1;
    return $sum;
}

sub caget_online_count {
    my (@pvs) = @_;
    my $out = command([in_ns('client', 'caget', '-t', '-w', 5, @pvs)]);
    return scalar grep { $_ eq 'Online' } split /\n/, $out;
}

sub elapsed { my ($t0) = @_; return sprintf('%.1f', time - $t0); }

sub max_of { my ($m, @v) = @_; $_ > $m and $m = $_ for @v; return $m; }

# The longest the measuring of a run waits for each thing, in seconds. When
# the receivers do not come up (every reply slower than the IOCs wait, say)
# each wait ends at its bound and the run is measured and reported all the
# same, with what did come up. The setpoint puts have the window or this,
# whichever is longer.
our %WAIT = (online => 60, connect => 60, puts => 120, outage => 30, back => 10);

# The seconds measure may take at most for a window of w seconds: its
# waits, a client under way at each bound (caget -w 5, caput -w 10), and
# the simulator's answers.
sub budget {
    my ($w) = @_;
    return $WAIT{online} + 5 + $WAIT{connect} + 5 + 3 + max_of($w, $WAIT{puts}) + 15
         + 4 + $WAIT{outage} + $WAIT{back} + 5 + 30;
}

# ---------------------------------------------------------------------------
# One run

# Measures one run whose simulators and IOCs are up, and adds its row and
# its summary to the run folder (rows.txt, summary.txt); the summary also
# goes to standard error. Options: --run DIR --tag T --loss L --delay D
# --iocs N --receivers N --puts N --window S --ns PREFIX --bin DIR
# --template FILE --ctl-ports "P ..." --ioc-pids "PID ..." --rtt TEXT
# --started T --up T (when the IOCs were started and when all were up).
# It makes a process group of its own, so that the caller can end it and
# every client it started at once.
sub measure {
    my (@args) = @_;
    setpgrp(0, 0);
    %cfg = (rtt => '');
    my ($ctl, $pids);
    GetOptionsFromArray(\@args, \%cfg, 'run=s', 'tag=s', 'loss=s', 'delay=s', 'iocs=i',
                        'receivers=i', 'puts=i', 'window=i', 'ns=s', 'bin=s', 'template=s',
                        'rtt=s', 'started=s', 'up=s', 'ctl-ports=s' => \$ctl, 'ioc-pids=s' => \$pids)
        or die "measure: bad options\n";
    $cfg{rcvrs} = $cfg{receivers};
    $cfg{ctl_ports} = [split ' ', $ctl // ''];
    my @ioc_pids = split ' ', $pids // '';
    my ($run, $iocs, $rcvrs) = @cfg{qw(run iocs rcvrs)};
    my @hosts = 1 .. $iocs;
    my @rcvr = 0 .. $rcvrs - 1;
    my $total = $iocs * $rcvrs;
    my $rtt = $cfg{rtt} ne '' ? $cfg{rtt} : '-';
    my $started = defined $cfg{started} && defined $cfg{up}
                ? sprintf('%.1f', $cfg{up} - $cfg{started}) : '-';

    # every receiver online, as the client sees it, or as many as come up
    # within the wait
    my @online = map { my $i = $_; map { "FAC:IOC$i:RCVR$_:Online" } @rcvr } @hosts;
    my ($n_on, $most) = (0, 0);
    my $t0 = time;
    while (1) {
        $n_on = caget_online_count(@online);
        $most = $n_on if $n_on > $most;
        last if $n_on == $total || time - $t0 >= $WAIT{online};
        sleep 1;
    }
    my $t_online = elapsed($t0);

    # every PV connected from the client host
    my @names = record_names($cfg{template});
    my @pvs = map { my $i = $_; map { my $r = $_; map { "FAC:IOC$i:RCVR$r:$_" } @names } @rcvr } @hosts;
    my $npv = @pvs;
    $t0 = time;
    command([in_ns('client', 'caget', '-w', $WAIT{connect}, @pvs)], out => "$run/caget-all.out", merge => 1);
    my $t_conn = elapsed($t0);
    my $nconn = connected_count(slurp("$run/caget-all.out"), $npv);

    # steady-state window: flaps of Online, CPU and exchanges per IOC
    my $mon = spawn(name => 'camonitor', log => "$run/camonitor.out",
                    cmd => [in_ns('client', 'camonitor', '-t', 'n', @online)]);
    sleep 3;
    my $tick = POSIX::sysconf(POSIX::_SC_CLK_TCK()) || 100;
    my (%cpu0, %req0, %tm0);
    for my $i (@hosts) {
        $tm0{$i} = time;
        $cpu0{$i} = cpu_ticks($ioc_pids[$i - 1]);
        $req0{$i} = sim_count($i, 'requests');
    }
    my $w0 = time;

    # setpoint puts from the client, during the window: one sequence per
    # IOC, the IOCs in parallel; a receiver's puts go in order, so the last
    # value put is the one that must land. A put not begun within the
    # window (or the puts' wait) is not tried.
    my (%seq, %want);
    for my $i (@hosts) {
        for my $r (@rcvr) {
            for my $k (1 .. $cfg{puts}) {
                my $v = ($i * 1000 + $r * 37 + $k * 4099 + int(rand(32768))) % 65536;
                push @{$seq{$i}}, ["FAC:IOC$i:RCVR$r:BpmReg1Set", $v];
                $want{"$i.$r"} = $v;
            }
        }
    }
    my $nput = 0;
    $nput += @{$seq{$_} // []} for @hosts;
    $t0 = time;
    my $put_wait = max_of($cfg{window}, $WAIT{puts});
    my @putters;
    for my $i (@hosts) {
        my $pid = fork();
        die "fork: $!" unless defined $pid;
        if ($pid == 0) {
            open(my $o, '>', "$run/puts-$i.out") or POSIX::_exit(1);
            for my $p (@{$seq{$i} // []}) {
                if (time - $t0 >= $put_wait) { print $o "untried $p->[0]\n"; next; }
                command([in_ns('client', 'caput', '-c', '-w', 10, '-t', @$p)]);
                print $o ($? == 0 ? "ok\n" : "fail $p->[0]\n");
            }
            close $o;
            POSIX::_exit(0);
        }
        push @putters, $pid;
    }
    waitpid($_, 0) for @putters;
    my $t_put = elapsed($t0);
    my ($nput_ok, $nput_untried) = (0, 0);
    for my $i (@hosts) {
        my @done = split /\n/, slurp("$run/puts-$i.out");
        $nput_ok += grep { $_ eq 'ok' } @done;
        $nput_untried += grep { /^untried / } @done;
    }
    my $nland = 0;
    for my $i (@hosts) {
        for my $r (@rcvr) {
            my $got = sim_value($i, 'get', 'bpm', $r, 1);
            $nland++ if defined $got && $got == $want{"$i.$r"};
        }
    }

    # the rest of the window
    my $left = int($cfg{window} - (time - $w0));
    sleep $left if $left > 0;
    my $wlen = elapsed($w0);
    my (@cpus, @exch);
    for my $i (@hosts) {
        my $w = time - $tm0{$i};
        my $c1 = cpu_ticks($ioc_pids[$i - 1]);
        my $q1 = sim_count($i, 'requests');
        push @cpus, sprintf('%.1f', 100 * ($c1 - $cpu0{$i}) / $tick / $w);
        push @exch, sprintf('%.0f', ($q1 - $req0{$i}) / $w);
    }
    stop($mon);
    my $fl = count_flaps(slurp("$run/camonitor.out"), $total);
    my @dist = @{$fl->{dist}};
    my $flapdist = join('', map { " $_:$dist[$_]" } 0 .. $#dist);
    # (any case: base writes "Warning:" for a database that does not load cleanly)
    my $warn = 0;
    $warn += grep { /warning|error/i } split /\n/, slurp("$run/ioc$_/log") for @hosts;

    # outages: one receiver per IOC is cut off for 4 s, then powers up with
    # its settings lost; the recovery is complete when the flag is clear and
    # the setpoint put above is back in the register
    my %out_r = map { $_ => ($_ - 1) % $rcvrs } @hosts;
    simctl($_, 'outage', $out_r{$_}, 'begin') for @hosts;
    sleep 4;
    $t0 = time;
    simctl($_, 'outage', $out_r{$_}, 'end') for @hosts;
    my %done;
    while (keys %done < @hosts && time - $t0 < $WAIT{outage}) {
        for my $i (grep { !exists $done{$_} } @hosts) {
            my $r = $out_r{$i};
            my $lost = sim_value($i, 'lost', $r);
            next unless defined $lost && $lost == 0;
            my $got = sim_value($i, 'get', 'bpm', $r, 1);
            $done{$i} = elapsed($t0) if defined $got && $got == $want{"$i.$r"};
        }
        sleep 0.2 if keys %done < @hosts;
    }
    my $out_ok = keys %done;
    my $out_max = max_of(0, values %done);
    # and each is online again
    my %back;
    my $t1 = time;
    while (keys %back < @hosts && time - $t1 < $WAIT{back}) {
        for my $i (grep { !$back{$_} } @hosts) {
            $back{$i} = 1 if caget_online_count("FAC:IOC$i:RCVR$out_r{$i}:Online") == 1;
        }
        sleep 0.2 if keys %back < @hosts;
    }
    my $back = keys %back;

    my %m = (loss => $cfg{loss}, delay => $cfg{delay}, rtt => $rtt, online => $n_on,
             total => $total, t_online => $t_online, most => $most, online_wait => $WAIT{online},
             connected => $nconn, pvs => $npv, connect_wait => $WAIT{connect},
             t_conn => $t_conn, flaps => $fl, flapdist => $flapdist, puts_ok => $nput_ok,
             puts => $nput, untried => $nput_untried, put_wait => $put_wait,
             land => $nland, t_put => $t_put, out_ok => $out_ok,
             iocs => $iocs, out_max => $out_max, back => $back, cpus => \@cpus,
             exch => \@exch, warn => $warn, tag => $cfg{tag}, started => $started,
             window => $wlen);
    append("$run/rows.txt", report_row(\%m) . "\n");
    my $summary = join('', map { "$_\n" } summary_lines(\%m));
    append("$run/summary.txt", $summary);
    print STDERR $summary;
    return 0;
}

sub append {
    my ($f, $text) = @_;
    open(my $o, '>>', $f) or die "$f: $!\n";
    print $o $text;
    close $o;
}

# Did every receiver come up? When not, the report says how many did,
# after waiting how long, and the most seen online at once.
sub all_online { my ($m) = @_; return $m->{online} == $m->{total}; }

# The PVs connected, as a cell of the row.
sub connected_text {
    my ($m) = @_;
    return defined $m->{connected} ? "$m->{connected}/$m->{pvs} in $m->{t_conn} s"
         : "not all of $m->{pvs} in $m->{connect_wait} s (caget gave no count), $m->{t_conn} s";
}

# The report's row of one run.
sub report_row {
    my ($m) = @_;
    my $f = $m->{flaps};
    my $untried = $m->{untried} ? ", $m->{untried} not tried" : '';
    my $online = all_online($m) ? "$m->{online}/$m->{total} in $m->{t_online} s"
               : "$m->{online}/$m->{total}, not all in $m->{online_wait} s (at most $m->{most} at once)";
    return "| $m->{loss} | $m->{delay} | $m->{rtt} | $online"
         . " | " . connected_text($m)
         . " | $f->{changes} ($f->{pvs} rcvrs, at most $f->{max})"
         . " | $m->{puts_ok}/$m->{puts} ok$untried, $m->{land}/$m->{total} land, $m->{t_put} s"
         . " | $m->{out_ok}/$m->{iocs} in max $m->{out_max} s, $m->{back} online"
         . " | " . spread('%.1f', @{$m->{cpus}}) . " | " . spread('%.0f', @{$m->{exch}})
         . " | $m->{warn} |";
}

# The summary of one run, line by line.
sub summary_lines {
    my ($m) = @_;
    my $f = $m->{flaps};
    my $untried = $m->{untried} ? "; $m->{untried} not tried, the puts had $m->{put_wait} s" : '';
    my $online = "online $m->{online}/$m->{total} after $m->{t_online} s";
    $online .= ": only $m->{online} of $m->{total} receivers came up within $m->{online_wait} s"
             . " (at most $m->{most} at once); the rest is measured all the same" unless all_online($m);
    return ("run $m->{tag}: loss $m->{loss} %, delay $m->{delay} ms; exchange round trip $m->{rtt} ms",
            "  IOCs started in $m->{started} s; $online",
            "  PVs connected " . (defined $m->{connected} ? "$m->{connected}/$m->{pvs}"
                                  : "not all of $m->{pvs} within $m->{connect_wait} s (caget's"
                                    . " connect wait ran out; it then prints no value and no count)")
                . ", caget of all took $m->{t_conn} s",
            "  window $m->{window} s: Online->Offline changes $f->{changes} on $f->{pvs} receivers, at most $f->{max} on one",
            "  receivers by Online->Offline changes in the window (changes:receivers):$m->{flapdist}",
            "  CPU % per IOC: @{$m->{cpus}}",
            "  requests/s per IOC at the simulator: @{$m->{exch}}",
            "  puts $m->{puts_ok}/$m->{puts} ok in $m->{t_put} s, $m->{land}/$m->{total} receivers hold the last value put$untried",
            "  outages recovered $m->{out_ok}/$m->{iocs}, slowest $m->{out_max} s after power-up; online again $m->{back}/$m->{iocs}",
            "  IOC log lines with a warning or an error: $m->{warn}");
}

# ---------------------------------------------------------------------------
# The report

# Options: --run DIR --iocs N --receivers N --poll S --timeout S
# --retries N --window S (timeout and retries empty for the IOC's own)
# --modules TEXT (the asyn, devBusMapped and devGenVar the IOCs ran on).
sub report {
    my (@args) = @_;
    my %o = (timeout => '', retries => '', modules => 'stand-in modules');
    GetOptionsFromArray(\@args, \%o, 'run=s', 'iocs=i', 'receivers=i', 'poll=s', 'timeout=s',
                        'retries=s', 'window=i', 'modules=s') or die "report: bad options\n";
    my $to = $o{timeout} ne '' ? $o{timeout} : '0.25 (default)';
    my $re = $o{retries} ne '' ? $o{retries} : '7 (default)';
    my $date = POSIX::strftime('%Y-%m-%d %H:%M UTC', gmtime);
    print "## tools/facility: $o{iocs} IOC hosts x $o{receivers} receivers, poll period $o{poll} s,"
        . " exchange time-out $to s, retries $re, window $o{window} s, $o{modules} ($date)\n\n";
    print "| loss % | delay ms | exchange round trip ms (median) | receivers online"
        . " | PVs connected (caget of all) | Online->Offline in window | setpoint puts"
        . " | outages recovered | CPU % per IOC (min-max) | requests/s per IOC (min-max)"
        . " | IOC WARNING/ERROR lines |\n";
    print "|---|---|---|---|---|---|---|---|---|---|---|\n";
    print slurp("$o{run}/rows.txt");
    print "\n";
    print slurp("$o{run}/summary.txt");
    return 0;
}

sub main {
    my ($what, @args) = @_;
    $what //= '';
    if ($what eq 'round-trip') {
        my $r = round_trip($args[0], $args[1], 40, $args[2]);
        return 1 unless $r;
        print round_trip_text($r);
        return 0;
    }
    return measure(@args) if $what eq 'measure';
    if ($what eq 'budget') {
        print budget($args[0] // 0), "\n";
        return 0;
    }
    if ($what eq 'failed') {
        my ($run, $loss, $delay, $why) = @args;
        append("$run/rows.txt", "| $loss | $delay | $why | | | | | | | | |\n");
        return 0;
    }
    return report(@args) if $what eq 'report';
    print STDERR "CavRcvrFacility: round-trip, measure, budget, failed or report, not '$what'\n";
    return 2;
}

1;
