#!/usr/bin/env perl
# tools/facility --smoke: two IOC hosts x four receivers in network
# namespaces of the tool's own, once with plain links and once with every
# link delayed through a vde hub and wirefilter; each time every receiver
# online, every PV connected from the client host by name search, the
# setpoint puts landing on the simulated receivers, the outages recovered,
# and nothing left behind. Then
# a second run is stopped with SIGTERM while its IOCs run: the trap must
# take down every namespace and process it made.
use strict;
use warnings;

use Test::More;
use Time::HiRes qw(time sleep);
use POSIX qw(:sys_wait_h);
use Cwd qw(getcwd);

my $top  = '@TOP@';
my $tool = "$top/tools/facility";

sub namespaces { return grep { /^cavfac-/ } map { (split ' ')[0] } `ip netns list 2>/dev/null`; }

# The smoke checks the tool and its network; the sanitizer legs look at the
# library through the other areas, and each of them would add its minute.
plan skip_all => "the facility smoke runs on the plain legs, not under the $ENV{CAVRCVR_SANITIZER} sanitizer"
    if $ENV{CAVRCVR_SANITIZER};
plan skip_all => 'needs root to make network namespaces' if $> != 0;
plan skip_all => 'needs ip (iproute2)' if system('command -v ip >/dev/null 2>&1') != 0;
plan skip_all => 'needs nft (Debian package nftables)' if system('command -v nft >/dev/null 2>&1') != 0;
plan skip_all => 'needs vde_switch and wirefilter (Debian package vde2)'
    if system('command -v vde_switch >/dev/null 2>&1 && command -v wirefilter >/dev/null 2>&1') != 0;
my $probe = "cavfacprobe$$";
if (system("ip netns add $probe >/dev/null 2>&1") != 0) {
    plan skip_all => 'network namespaces cannot be made here';
}
system("ip netns del $probe");
if (my @busy = namespaces()) {
    plan skip_all => "cavfac-* namespaces exist (another tools/facility run, or "
                   . "leftovers: tools/facility --clean): @busy";
}

my $logdir = getcwd() . '/facility-logs';
system('rm', '-rf', $logdir);

# Runs the tool, output to a file; returns the pid.
sub start_tool {
    my ($out, @args) = @_;
    my $pid = fork();
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        open(STDIN, '<', '/dev/null');
        open(STDOUT, '>', $out) or POSIX::_exit(126);
        open(STDERR, '>&', \*STDOUT);
        exec($tool, @args) or POSIX::_exit(127);
    }
    return $pid;
}

sub wait_tool {
    my ($pid, $limit) = @_;
    my $end = time + $limit;
    while (time < $end) {
        return $? if waitpid($pid, WNOHANG) == $pid;
        sleep 0.2;
    }
    kill 'TERM', $pid;
    waitpid($pid, 0);
    return undef;
}

sub slurp { my ($f) = @_; open(my $h, '<', $f) or return ''; local $/; return <$h>; }

# records per receiver, from the installed template
my $perRcvr = grep { /^record\(/ } split /\n/, slurp("$top/db/cavRcvr.template");
my ($iocs, $rcvrs, $puts) = (2, 4, 2);    # what --smoke runs
my $total = $iocs * $rcvrs;

# --- the smoke run ---
my $out = getcwd() . '/facility-smoke.out';
my $t0 = time;
my $rc = wait_tool(start_tool($out, '--no-build', '--smoke', '--keep-logs', $logdir), 150);
my $took = time - $t0;
my $text = slurp($out);
ok(defined $rc && $rc == 0, sprintf('tools/facility --smoke ends with status 0 (%.0f s)', $took))
    or diag($text);

# each run's summary, by its tag (the report repeats them at its end)
my %runs;
while ($text =~ m{^run (\S+): (.*?)(?=^run |^\#\# |\z)}msg) { $runs{$1} //= $2; }
for my $case (['loss0_delay0', 'no faults'], ['loss0_delay2pm1', 'a delay of 2 ms +- 1 ms on every link']) {
    my ($tag, $what) = @$case;
    my $s = $runs{$tag};
    ok(defined $s, "a run with $what ($tag)") or next;
    my ($on, $onOf) = $s =~ m{online (\d+)/(\d+) after};
    is(($on // '?') . '/' . ($onOf // '?'), "$total/$total",
       "$tag: every receiver is online, as the client host reads it");
    my ($pv, $pvOf) = $s =~ m{PVs connected (\d+)/(\d+)};
    is(($pv // '?') . '/' . ($pvOf // '?'), $total * $perRcvr . '/' . $total * $perRcvr,
       "$tag: every PV ($perRcvr per receiver) connects from the client host by name search");
    my ($pOk, $pOf, $land, $landOf) = $s =~ m{puts (\d+)/(\d+) ok in [\d.]+ s, (\d+)/(\d+) receivers hold};
    is(join(' ', map { $_ // '?' } $pOk, $pOf, $land, $landOf),
       join(' ', $total * $puts, $total * $puts, $total, $total),
       "$tag: every setpoint put completes and the last value is in each simulated receiver");
    my ($rec, $recOf, $back) = $s =~ m{outages recovered (\d+)/(\d+), .*online again (\d+)/};
    is(join(' ', map { $_ // '?' } $rec, $recOf, $back), "$iocs $iocs $iocs",
       "$tag: each IOC restores its receiver after an outage and sees it online again");
    like($s, qr/IOC log lines with a warning or an error: 0\b/, "$tag: the IOC logs carry no warning or error");
    my @ioclogs = glob("$logdir/$tag/ioc*.log");
    is(scalar @ioclogs, $iocs, "$tag: the logs of every IOC are kept with --keep-logs");
    # the round trip crosses two links, each delayed at least 1 ms each way
    my ($rtt) = $s =~ m{exchange round trip ([\d.]+)};
    if ($tag =~ /delay0$/) {
        ok(defined $rtt, "$tag: the exchange round trip is measured (" . ($rtt // '?') . ' ms)');
    } else {
        ok(defined $rtt && $rtt >= 4, "$tag: the delay is on the wire: round trip " . ($rtt // '?') . ' ms, at least 4');
    }
}
is(join(' ', namespaces()), '', 'no cavfac-* namespace is left');
ok(!grep({ -d } glob('/tmp/cavfac.*')), 'no work folder of the tool is left in /tmp');

# --- stopped half-way ---
my $out2 = getcwd() . '/facility-stopped.out';
my $pid = start_tool($out2, '--no-build', '--smoke');
my $up = 0;
my $end = time + 40;
while (time < $end && waitpid($pid, WNOHANG) == 0) {
    # the IOC of host 1 runs inside its namespace
    if (grep { /^cavfac-ioc1$/ } namespaces()) {
        my @p = split ' ', `ip netns pids cavfac-ioc1 2>/dev/null`;
        if (grep { (slurp("/proc/$_/comm") // '') =~ /^cavRcvrIoc/ } @p) { $up = 1; last; }
    }
    sleep 0.2;
}
ok($up, 'a second run gets as far as its IOCs');
my @inside;
for my $n (namespaces()) { push @inside, split ' ', `ip netns pids $n 2>/dev/null`; }
kill 'TERM', $pid;
$t0 = time;
$rc = wait_tool($pid, 30);
ok(defined $rc, sprintf('SIGTERM ends it (%.1f s)', time - $t0)) or diag(slurp($out2));
is(join(' ', namespaces()), '', 'and it takes down every namespace it made');
my @alive = grep { -e "/proc/$_" && slurp("/proc/$_/stat") !~ /^\d+ \S+ Z/ } @inside;
is("@alive", '', sprintf('and ends the %d processes that ran in them', scalar @inside));

# --- stopped while it measures ---
# The measuring runs outside the namespaces, in a process group of its own
# with its clients: the stop must end that group too, not only what runs
# inside the namespaces.
sub measuring {
    my @pids;
    for my $d (glob('/proc/[0-9]*')) {
        my $cmd = slurp("$d/cmdline");
        push @pids, $d =~ s{/proc/}{}r if $cmd =~ /CavRcvrFacility::main/ && $cmd =~ /\0measure\0/;
    }
    return @pids;
}
sub group_of { my ($pid) = @_; return (split ' ', (slurp("/proc/$pid/stat") =~ /\)\s+(.*)/s)[0] // '')[2]; }
sub live { return grep { -e "/proc/$_" && slurp("/proc/$_/stat") !~ /^\d+ \S+ Z/ } @_; }

my $out3 = getcwd() . '/facility-stopped-measuring.out';
$pid = start_tool($out3, '--no-build', '--smoke', '--minutes', 1);
my @meas;
my $mon = 0;
$end = time + 60;
while (time < $end && waitpid($pid, WNOHANG) == 0) {
    @meas = measuring();
    # the window has begun once the client's camonitor runs
    if (@meas) {
        my @p = split ' ', `ip netns pids cavfac-client 2>/dev/null`;
        if (grep { (slurp("/proc/$_/comm") // '') =~ /^camonitor/ } @p) { $mon = 1; last; }
    }
    sleep 0.2;
}
ok($mon && @meas == 1, 'a third run gets as far as its measuring window (' . scalar(@meas) . ' measuring process)');
my $grp = @meas ? group_of($meas[0]) : undef;
my @group = defined $grp ? grep { (group_of($_) // -1) == $grp } map { s{/proc/}{}r } glob('/proc/[0-9]*') : ();
kill 'TERM', $pid;
$t0 = time;
$rc = wait_tool($pid, 30);
ok(defined $rc && $rc >> 8 == 130, sprintf('SIGTERM ends it at once, status 130 (%.1f s)', time - $t0))
    or diag(slurp($out3));
is(join(' ', namespaces()), '', 'and it takes down every namespace it made');
is(join(' ', live(@group)), '', sprintf('and ends the measuring and the %d processes of its group', scalar @group));

done_testing();
