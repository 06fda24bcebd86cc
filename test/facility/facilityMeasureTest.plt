#!/usr/bin/env perl
# What tools/facility measures and reports, without the network namespaces:
# the Online -> Offline changes read from a camonitor output, the PVs a
# caget of all connected, the figures
# of a report row, the simulator's answers, the CPU time of a process, the
# record names of the template, the round trip of a plain UDP client on
# loopback, and a report whose rows match its header.
use strict;
use warnings;

use lib '@TOP@/test/common';
use Test::More;
use IO::Socket::INET;
use POSIX ();
use Time::HiRes qw(sleep);
use File::Temp qw(tempdir);
use CavRcvrFacility qw(round_trip record_names count_flaps connected_count spread cpu_ticks
                       parse_count report_row summary_lines);

my $top = '@TOP@';

# --- Online -> Offline changes ---
# camonitor -t n prints a PV's name, its value and, when in alarm, status
# and severity; a disconnection is a line of its own
my $pv = 'FAC:IOC1:RCVR0:Online';
my $pv2 = 'FAC:IOC1:RCVR1:Online';
my @flapCases = (
    # name, lines, total, changes, PVs with any, most on one, distribution
    ['steady', ["$pv Online", "$pv2 Online"], 2, 0, 0, 0, '0:2'],
    ['one change and back', ["$pv Online", "$pv Offline STATE MAJOR", "$pv Online"],
     3, 1, 1, 1, '0:2 1:1'],
    ['two changes on one PV, one on another',
     ["$pv Online", "$pv2 Online", "$pv Offline STATE MAJOR", "$pv Online",
      "$pv2 Offline STATE MAJOR", "$pv Offline STATE MAJOR"],
     4, 3, 2, 2, '0:2 1:1 2:1'],
    ['a first value of Offline is where the PV starts',
     ["$pv Offline STATE MAJOR", "$pv Online"], 1, 0, 0, 0, '0:1'],
    ['an alarm change while Offline is no second change',
     ["$pv Online", "$pv Offline STATE MAJOR", "$pv Offline COMM INVALID"], 1, 1, 1, 1, '0:0 1:1'],
    ['padded into columns, as camonitor prints them',
     [sprintf('%-32s%-8s', $pv, 'Online'), sprintf('%-32s%s', $pv, 'Offline    STATE MAJOR')],
     1, 1, 1, 1, '0:0 1:1'],
    ['a disconnection is no value',
     ["$pv Online", "$pv *** disconnected", "$pv Online", "$pv Offline STATE MAJOR"],
     1, 1, 1, 1, '0:0 1:1'],
);
for my $c (@flapCases) {
    my ($name, $lines, $total, @want) = @$c;
    my $f = count_flaps(join("\n", @$lines) . "\n", $total);
    my @d = @{$f->{dist}};
    is(join(' ', $f->{changes}, $f->{pvs}, $f->{max}, join(' ', map { "$_:$d[$_]" } 0 .. $#d)),
       join(' ', @want), "flaps: $name");
}

# --- PVs connected, from the output of one caget of them all ---
# a caget whose connect wait runs out prints that alone, with no value and
# no line per PV (as 7.0's caget does), so there is no count; lines the CA
# library adds meanwhile are not PVs
for my $c (['all connected', "$pv Online\n$pv2 Online\n", 2, 2],
           ['one not connected', "$pv Online\n$pv2 *** Not connected (PV not found)\n", 2, 1],
           ['the connect wait ran out',
            "Channel connect timed out: some PV(s) not found.\n"
            . "CA Client Library: Ignored duplicate create channel response from CA server?\n", 24768, undef],
           ['a library line among the values',
            "CA Client Library: Ignored duplicate create channel response from CA server?\n$pv Online\n$pv2 Online\n",
            2, 2]) {
    my ($name, $text, $npv, $want) = @$c;
    is(connected_count($text, $npv), $want, "PVs connected: $name (" . ($want // 'no count') . ')');
}

# --- figures of a row ---
for my $c (['%.1f', [1.04, 2.0, 0.6], '1.2 (0.6-2.0)'],
           ['%.0f', [95, 97, 96], '96 (95-97)'],
           ['%.1f', [3.0], '3.0 (3.0-3.0)'],
           ['%.0f', [], '-']) {
    my ($fmt, $v, $want) = @$c;
    is(spread($fmt, @$v), $want, "spread of (@$v) with $fmt");
}

# --- simulator answers ---
for my $c (['ok 0x00ff', 255], ['ok 17', 17], ['ok 0', 0], ['OK 0X10', 16],
           ['error no receiver 9', undef], ['ok', undef], ['ok bye', undef], [undef, undef]) {
    my ($answer, $want) = @$c;
    is(parse_count($answer), $want, 'simulator answer ' . ($answer // 'none') . ' reads as ' . ($want // 'nothing'));
}

# --- CPU time of a process, as the kernel counts it for us ---
{
    my $spent = 0;
    my (undef, $u, $s) = POSIX::times();
    my $until = $u + $s + 5;                 # five ticks of our own time
    while ($u + $s < $until) {
        $spent += sqrt($_) for 1 .. 1e4;
        (undef, $u, $s) = POSIX::times();
    }
    my (undef, $u0, $s0) = POSIX::times();
    my $ticks = cpu_ticks($$);
    my (undef, $u1, $s1) = POSIX::times();
    ok($ticks >= $u0 + $s0 && $ticks <= $u1 + $s1,
       "the CPU time of this process ($ticks ticks) is what times() says (" . ($u0 + $s0) . ')');
    my $pid = fork() // die "fork: $!";
    POSIX::_exit(0) if $pid == 0;
    waitpid($pid, 0);
    is(cpu_ticks($pid), 0, 'a process that is gone has spent nothing');
}

# --- record names of one receiver ---
{
    my $template = "$top/db/cavRcvr.template";
    my @records = grep { /^record\(/ } split /\n/, do { local (@ARGV, $/) = ($template); <> };
    my @names = record_names($template);
    is(scalar @names, scalar @records, 'every record of the template is named (' . scalar(@names) . ')');
    ok((grep { $_ eq 'Online' } @names) && (grep { $_ eq 'BpmReg1Set' } @names),
       'the names include Online and BpmReg1Set, which the tool reads and puts');
    my $dir = tempdir(CLEANUP => 1);
    open(my $o, '>', "$dir/t.template") or die;
    print $o qq{record(ai, "\$(P)\$(R=\$(N):)A1") {\n}\n# record(ai, "\$(P)\$(R=\$(N):)Comment")\n}
           . qq{record(bo,"\$(P)\$(R=\$(N):)B2")\nrecord(ai, "\$(P)Other")\n};
    close $o;
    is(join(' ', record_names("$dir/t.template")), 'A1 B2',
       'only records named after the receiver count, comments do not');
}

# --- the round trip of a plain UDP client ---
# a responder that answers every request but the ones to drop, answers the
# late ones that many seconds late, and tells what it received
sub responder {
    my (%o) = @_;
    my %drop = map { $_ => 1 } @{$o{drop} // []};
    my %late = %{$o{late} // {}};
    my $srv = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'udp')
        or die "udp: $!";
    pipe(my $rd, my $wr) or die "pipe: $!";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $rd;
        $wr->autoflush(1);
        while (defined $srv->recv(my $b, 100)) {
            my @f = unpack('CCCCnn', $b);
            print $wr "@f\n";
            next if $drop{$f[3]};
            sleep $late{$f[3]} if $late{$f[3]};
            $srv->send(pack('CCCCnn', @f[0 .. 3], 0x1234, 0));
        }
        POSIX::_exit(0);
    }
    close $wr;
    return ($pid, $srv->sockport, $rd);
}
{
    my ($pid, $port, $seen) = responder(drop => [3, 6]);
    my $r = round_trip('127.0.0.1', $port, 8);
    kill 'KILL', $pid;
    waitpid($pid, 0);
    my @req = map { [split ' '] } split /\n/, do { local $/; <$seen> };
    ok($r && $r->{answered} == 6 && $r->{of} == 8, 'round trip: 6 of 8 reads answered when two are dropped ('
       . ($r ? "$r->{answered}/$r->{of}" : 'none') . ')');
    ok($r && $r->{median} > 0 && $r->{median} <= $r->{max} && $r->{max} < 1000,
       'round trip: the median is at most the largest, both under the 1 s each read is given');
    is(join(',', map { "@$_" } @req), join(',', map { "1 0 65 $_ 0 0" } 1 .. 8),
       'round trip: one BPM read per attempt, numbered 1, 2, ...');
    # a port nobody listens on: each read is refused at once
    my $closed = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'udp');
    my $cport = $closed->sockport;
    close $closed;
    is(round_trip('127.0.0.1', $cport, 3), undef, 'round trip: a refused read is no answer');

    # read 3 answered after its read was given up, read 4 not at all: the
    # late reply is no answer to read 4
    ($pid, $port, $seen) = responder(drop => [4], late => {3 => 0.4});
    $r = round_trip('127.0.0.1', $port, 6, 0.25);
    kill 'KILL', $pid;
    waitpid($pid, 0);
    is($r ? "$r->{answered}/$r->{of}" : 'none', '4/6',
       'round trip: a reply that comes after its read was given up counts for no other read');
}

# --- rows and summary ---
my %m = (loss => 5, delay => '2+1', rtt => '8.43 (max 15.33, 40/40 answered)', online => 8,
         total => 8, t_online => '0.2', connected => 912, pvs => 912, t_conn => '0.8',
         flaps => count_flaps("$pv Online\n$pv Offline\n", 8), flapdist => ' 0:7 1:1',
         puts_ok => 15, puts => 16, land => 7, t_put => '5.1', out_ok => 2, iocs => 2,
         out_max => '2.6', back => 2, cpus => ['1.2', '1.4'], exch => ['93', '95'], warn => 0,
         tag => 'loss5_delay2pm1', started => '1.9', window => '29.5');
# a run as it should go, and one whose receivers never came up: the
# report says how many did and what was left untried
my @rowCases = (
    ['every receiver up', {},
     ['5', '2+1', '8.43 (max 15.33, 40/40 answered)', '8/8 in 0.2 s', '912/912 in 0.8 s',
      '1 (1 rcvrs, at most 1)', '15/16 ok, 7/8 land, 5.1 s', '2/2 in max 2.6 s, 2 online',
      '1.3 (1.2-1.4)', '94 (93-95)', '0'],
     [['how long all took to come up', qr{^  IOCs started in 1\.9 s; online 8/8 after 0\.2 s$}],
      ['the puts done and landed', qr{^  puts 15/16 ok in 5\.1 s, 7/8 receivers hold the last value put$}]]],
    ['no receiver up', {online => 0, most => 3, t_online => '60.4', online_wait => 60,
                        puts_ok => 0, untried => 10, put_wait => 120, land => 0, t_put => '121.5',
                        out_ok => 0, out_max => 0, back => 0},
     ['5', '2+1', '8.43 (max 15.33, 40/40 answered)', '0/8, not all in 60 s (at most 3 at once)',
      '912/912 in 0.8 s', '1 (1 rcvrs, at most 1)', '0/16 ok, 10 not tried, 0/8 land, 121.5 s',
      '0/2 in max 0 s, 0 online', '1.3 (1.2-1.4)', '94 (93-95)', '0'],
     [['how many came up, and that the rest was measured',
       qr{^  IOCs started in 1\.9 s; online 0/8 after 60\.4 s: only 0 of 8 receivers came up within 60 s \(at most 3 at once\); the rest is measured all the same$}],
      ['the puts done, landed and not tried',
       qr{^  puts 0/16 ok in 121\.5 s, 0/8 receivers hold the last value put; 10 not tried, the puts had 120 s$}],
      ['no outage recovered', qr{^  outages recovered 0/2, slowest 0 s after power-up; online again 0/2$}]]],
    ['not every PV connected in time', {connected => undef, connect_wait => 60, t_conn => '62.2'},
     ['5', '2+1', '8.43 (max 15.33, 40/40 answered)', '8/8 in 0.2 s',
      'not all of 912 in 60 s (caget gave no count), 62.2 s', '1 (1 rcvrs, at most 1)',
      '15/16 ok, 7/8 land, 5.1 s', '2/2 in max 2.6 s, 2 online', '1.3 (1.2-1.4)', '94 (93-95)', '0'],
     [['that not all PVs connected, and no count',
       qr{^  PVs connected not all of 912 within 60 s \(caget's connect wait ran out; it then prints no value and no count\), caget of all took 62\.2 s$}]]],
);
for my $c (@rowCases) {
    my ($name, $over, $cells, $lines) = @$c;
    my %r = (%m, %$over);
    my $row = report_row(\%r);
    is_deeply([map { s/^\s+|\s+$//gr } split /\|/, substr($row, 1, -1)], $cells,
              "$name: the report row holds the figures of its run, column by column");
    my @sum = summary_lines(\%r);
    for my $l (@$lines) {
        my ($what, $want) = @$l;
        ok((grep { $_ =~ $want } @sum), "$name: the summary tells $what") or diag(join("\n", @sum));
    }
}
my $row = report_row(\%m);
my @sum = summary_lines(\%m);
like($sum[0], qr/^run loss5_delay2pm1: loss 5 %, delay 2\+1 ms; exchange round trip 8\.43 /,
     'the summary starts with the run, its loss, delay and round trip');

{
    my $run = tempdir(CLEANUP => 1);
    open(my $o, '>', "$run/rows.txt") or die;
    print $o "$row\n";
    close $o;
    is(CavRcvrFacility::main('failed', $run, 1, 0, 'IOCs failed'), 0, 'a failed run is written down');
    open($o, '>', "$run/summary.txt") or die;
    print $o join('', map { "$_\n" } @sum);
    close $o;
    my $text = '';
    {
        open(my $h, '>', \$text) or die;
        my $old = select($h);
        CavRcvrFacility::main('report', '--run', $run, '--iocs', 2, '--receivers', 4, '--poll', 1,
                              '--timeout', '', '--retries', 3, '--window', 30,
                              '--modules', 'the stand-in asyn, devBusMapped and devGenVar');
        select($old);
        close $h;
    }
    my @lines = split /\n/, $text;
    like($lines[0], qr/^## tools\/facility: 2 IOC hosts x 4 receivers, poll period 1 s, exchange time-out 0\.25 \(default\) s, retries 3, window 30 s, the stand-in asyn, devBusMapped and devGenVar \(/,
         'the report names the set-up, the IOC\'s own time-out where none was set, and the modules');
    my @table = grep { /^\|/ } @lines;
    my @width = map { scalar(() = /\|/g) } @table;
    is(scalar @table, 4, 'the table: header, rule, and a row per run');
    is(join(' ', @width), join(' ', ($width[0]) x 4), 'every row of the table has the columns of its header');
    is($table[3], '| 1 | 0 | IOCs failed | | | | | | | | |', 'a failed run is a row of its own, saying why');
    ok((grep { $_ eq $sum[0] } @lines), 'the summaries follow the table');
}

done_testing();
