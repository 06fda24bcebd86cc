# Processes for the tests that run the example IOC and the receiver
# simulator as separate programs: starting and stopping them, waiting on
# them, free loopback ports, and the Channel Access and pvAccess environment kept on
# 127.0.0.1 with ports of the test's own.
package CavRcvrProcs;
use strict;
use warnings;

use Exporter 'import';
use POSIX qw(:sys_wait_h);
use Time::HiRes qw(time sleep);
use IO::Socket::INET;
use File::Temp ();

our @EXPORT = qw(spawn running wait_exit stop stop_all slurp wait_until
                 free_port loopback_env run_out start_sim sim_ctl sim_get);

my @procs;                 # everything started here, stopped at the end

# Starts a command in a process group of its own, its output in a log.
#   spawn(name => ..., cmd => [...], log => FILE, dir => DIR, stdin => 1)
# With stdin => 1 the process reads a pipe: print to $p->{in}.
sub spawn {
    my (%a) = @_;
    my ($rd, $wr);
    if ($a{stdin}) {
        pipe($rd, $wr) or die "pipe: $!";
    }
    my $pid = fork();
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        setpgrp(0, 0);
        if ($a{stdin}) {
            close $wr;
            open(STDIN, '<&', $rd) or POSIX::_exit(126);
        } else {
            open(STDIN, '<', '/dev/null') or POSIX::_exit(126);
        }
        open(STDOUT, '>', $a{log}) or POSIX::_exit(126);
        open(STDERR, '>&', \*STDOUT) or POSIX::_exit(126);
        chdir $a{dir} or POSIX::_exit(126) if $a{dir};
        { no warnings 'exec'; exec { $a{cmd}[0] } @{$a{cmd}}; }
        POSIX::_exit(127);
    }
    my $p = { pid => $pid, name => $a{name}, log => $a{log} };
    if ($a{stdin}) {
        close $rd;
        $wr->autoflush(1);
        $p->{in} = $wr;
    }
    push @procs, $p;
    return $p;
}

sub running {
    my ($p) = @_;
    return 0 if defined $p->{status};
    my $r = waitpid($p->{pid}, WNOHANG);
    return 1 if $r == 0;
    $p->{status} = $?;
    return 0;
}

# Polls cond every 50 ms until it is true or the deadline passes.
sub wait_until {
    my ($timeout, $cond) = @_;
    my $deadline = time + $timeout;
    while (1) {
        return 1 if $cond->();
        return 0 if time > $deadline;
        sleep 0.05;
    }
}

# Waits for a process to end by itself; true when it did before the deadline.
sub wait_exit {
    my ($p, $timeout) = @_;
    return wait_until($timeout, sub { !running($p) });
}

# SIGTERM to the process and its group, SIGKILL after 5 s.
sub stop {
    my ($p) = @_;
    return unless running($p);
    kill 'TERM', -$p->{pid};
    kill 'TERM', $p->{pid};
    return if wait_exit($p, 5);
    kill 'KILL', -$p->{pid};
    kill 'KILL', $p->{pid};
    wait_exit($p, 5);
}

sub stop_all {
    stop($_) for reverse @procs;
}

sub slurp {
    my ($f) = @_;
    open(my $fh, '<', $f) or return '';
    local $/;
    my $s = <$fh>;
    return defined $s ? $s : '';
}

# A port of 127.0.0.1 that is free for both UDP and TCP. It is taken below
# the kernel's range of ephemeral ports: a port of that range, once closed,
# may be handed at once to any socket bound to port 0 (the simulator's, a
# CA client's), and the IOC that is to bind it later would then fail.
sub free_port {
    my $first = 32768;
    if (open my $fh, '<', '/proc/sys/net/ipv4/ip_local_port_range') {
        my ($lo) = split ' ', scalar <$fh>;
        $first = $lo if defined $lo && $lo =~ /^\d+$/;
    }
    for (1 .. 200) {
        # below the ephemeral range when it leaves room, else within it
        my $port = $first > 12000 ? 10000 + int(rand($first - 10000)) : 0;
        my $u = IO::Socket::INET->new(Proto => 'udp', LocalAddr => '127.0.0.1',
                                      LocalPort => $port) or next;
        $port = $u->sockport;
        my $t = IO::Socket::INET->new(Proto => 'tcp', LocalAddr => '127.0.0.1',
                                      LocalPort => $port, Listen => 1,
                                      ReuseAddr => 1);
        close $u;
        next unless $t;
        close $t;
        return $port;
    }
    die "no free port on 127.0.0.1";
}

# Channel Access and pvAccess on loopback, with server, repeater and search
# ports of our own so that the test never meets another IOC. Returns the
# ports: { ca => ..., pva => ..., pva_udp => ... }.
sub loopback_env {
    my %ports;
    my %taken;
    for my $k (qw(ca ca_repeater pva pva_udp)) {
        my $p = free_port();
        $p = free_port() while $taken{$p};
        $taken{$p} = 1;
        $ports{$k} = $p;
    }
    $ENV{EPICS_CA_SERVER_PORT}            = $ports{ca};
    $ENV{EPICS_CAS_SERVER_PORT}           = $ports{ca};
    $ENV{EPICS_CA_REPEATER_PORT}          = $ports{ca_repeater};
    $ENV{EPICS_CA_AUTO_ADDR_LIST}         = 'NO';
    $ENV{EPICS_CA_ADDR_LIST}              = '127.0.0.1';
    $ENV{EPICS_CAS_INTF_ADDR_LIST}        = '127.0.0.1';
    $ENV{EPICS_CAS_AUTO_BEACON_ADDR_LIST} = 'NO';
    $ENV{EPICS_CAS_BEACON_ADDR_LIST}      = '127.0.0.1';
    delete $ENV{EPICS_CAS_BEACON_PORT};
    $ENV{EPICS_PVA_SERVER_PORT}            = $ports{pva};
    $ENV{EPICS_PVAS_SERVER_PORT}           = $ports{pva};
    $ENV{EPICS_PVA_BROADCAST_PORT}         = $ports{pva_udp};
    $ENV{EPICS_PVAS_BROADCAST_PORT}        = $ports{pva_udp};
    $ENV{EPICS_PVA_AUTO_ADDR_LIST}         = 'NO';
    $ENV{EPICS_PVA_ADDR_LIST}              = '127.0.0.1';
    $ENV{EPICS_PVAS_INTF_ADDR_LIST}        = '127.0.0.1';
    $ENV{EPICS_PVAS_AUTO_BEACON_ADDR_LIST} = 'NO';
    $ENV{EPICS_PVAS_BEACON_ADDR_LIST}      = '127.0.0.1';
    return \%ports;
}

# A command's standard output and exit status.
sub run_out {
    my (@cmd) = @_;
    # The output goes to a file, not a pipe: a CA client that starts
    # caRepeater leaves it running with the client's output open, and a
    # read of a pipe would wait for that repeater to end.
    my $fh = File::Temp->new() or return (undef, -1);
    my $pid = fork();
    return (undef, -1) unless defined $pid;
    if ($pid == 0) {
        open(STDOUT, '>&', $fh) or POSIX::_exit(126);
        { no warnings 'exec'; exec { $cmd[0] } @cmd; }
        POSIX::_exit(127);
    }
    waitpid($pid, 0);
    my $rc = $?;
    my $out = slurp($fh->filename);
    return ($out, $rc);
}

# Starts the receiver simulator with n receivers on free ports; returns
# (process, [receiver ports], control port), or an empty list with the
# simulator's output in the log when it did not come up.
sub start_sim {
    my ($bin, $n, $log) = @_;
    my $p = spawn(name => 'cavRcvrSim',
                  cmd => ["$bin/cavRcvrSim", '--receivers', $n, '--port', '0',
                          '--control-port', '0'],
                  log => $log);
    return () unless wait_until(10, sub { slurp($log) =~ /^ready/m });
    my $out = slurp($log);
    my @ports;
    while ($out =~ /^receiver\s+(\d+)\s+port\s+(\d+)/mg) { $ports[$1] = $2; }
    my ($ctl) = $out =~ /^control\D*(\d+)/m;
    return () unless $ctl && @ports == $n && !grep { !$_ } @ports;
    return ($p, \@ports, $ctl);
}

# One command to the simulator's control port; its answer ("ok ..." or an
# error), trailing space removed.
sub sim_ctl {
    my ($bin, $ctl, $line) = @_;
    my ($out) = run_out("$bin/cavRcvrSimCtl", $ctl, split(' ', $line));
    $out //= '';
    $out =~ s/\s+$//;
    return $out;
}

# The value a simulator "get ..." answers, as a number (it answers in hex);
# undef on an error.
sub sim_get {
    my ($bin, $ctl, $what) = @_;
    my $r = sim_ctl($bin, $ctl, "get $what");
    return undef unless $r =~ /^ok\s+(\S+)/;
    my $v = $1;
    return $v =~ /^0x/i ? hex($v) : $v;
}

1;
