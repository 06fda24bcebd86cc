#!/usr/bin/env perl
# The example IOC over pvAccess: its records served by QSRV (or, when
# configure/RELEASE names PVXS, pvxs's QSRV2) beside Channel Access. Starts
# the simulator and the IOC as separate processes with pvAccess and Channel
# Access on 127.0.0.1 and ports of the test's own, then, with base's
# clients or pvxs's (pvxget, pvxput, pvxmonitor) for QSRV2: reads a
# read-back, puts a setpoint that must reach the simulator, watches a
# polled value change; then the receiver's group PV Snapshot: its
# structure, a monitor whose every update is one poll cycle (the cycle
# count and two registers that the simulator counts up on every read
# move together) with no cycle lost at 1 s, and none mixed with free-running
# polls; a put of a setpoint through the group where the server checks
# access security on group puts (test/access checks who may).
use strict;
use warnings;

use Test::More;
use Time::HiRes qw(time sleep);
use File::Path qw(make_path);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs;
use CavRcvrPva;

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $base = '@EPICS_BASE@';
my $pvxs = '@PVXS@';
my $bin  = "$top/bin/$arch";
my $basebin = "$base/bin/$arch";
my $qsrv2 = $pvxs !~ /^@/;

my $clients = pva_clients($basebin, $qsrv2 ? $pvxs : undef, $arch);
plan skip_all => 'this EPICS base has no pvAccess tools (base 3.15, or a 7.0 built without its pvAccess modules)'
    unless $clients;
# Under ThreadSanitizer the IOC stops in base's pvAccess server: when a
# client goes, the transport's last reference is dropped on its own thread,
# which then joins itself, and the sanitizer's runtime aborts on that join.
plan skip_all => "ThreadSanitizer aborts inside base's pvAccess server when a client disconnects"
    if ($ENV{CAVRCVR_SANITIZER} // '') eq 'thread';
diag("server: " . ($qsrv2 ? "QSRV2 of $pvxs" : "base's QSRV") . "; clients: $clients");

my $logdir = getcwd() . '/pva-logs';
make_path($logdir);
unlink glob("$logdir/*");

END { my $rc = $?; stop_all(); $? = $rc; }
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };
$SIG{PIPE} = 'IGNORE';
$SIG{ALRM} = sub { diag('pvAccess test: overall time-out'); stop_all(); exit 1; };
alarm 120;

loopback_env();
$ENV{PATH} = "$basebin:$bin:$ENV{PATH}";
spawn(name => 'caRepeater', cmd => ["$basebin/caRepeater"], log => "$logdir/caRepeater.log");

my ($sim, $ports, $ctl) = start_sim($bin, 2, "$logdir/sim.log");
unless (ok($sim, 'the simulator starts with two receivers')) {
    diag(slurp("$logdir/sim.log"));
    done_testing();
    exit 1;
}

my $P = 'PVA:RCVR';
my $R0 = "${P}0";
$ENV{RCVR0_PORT}     = $ports->[0];
$ENV{RCVR1_PORT}     = $ports->[1];
$ENV{CAVRCVR_PREFIX} = $P;
$ENV{CAVRCVR_POLL}   = 1;
$ENV{CAVRCVR_ACCESS} = 1;
# the group's setpoints writable only where group puts are checked
my $group_put = group_put_checked($base, $qsrv2);
$ENV{CAVRCVR_SNAPSHOT_PUT} = $group_put ? '' : '#';
my $ioc = spawn(name => 'cavRcvrIoc', stdin => 1, dir => "$top/iocBoot/iocCavRcvr",
                cmd => ["$bin/cavRcvrIoc", 'st.cmd'], log => "$logdir/ioc.log");

# The value of an NTScalar or NTEnum (its index)
sub pvget_value {
    my ($pv) = @_;
    my $f = pva_fields($pv);
    return undef unless $f;
    return $f->{'value.index'} // $f->{value};
}

my $online;
ok(wait_until(30, sub {
       return 1 unless running($ioc);
       $online = pvget_value("$R0:Online");
       return defined $online && $online eq '1';
   }) && running($ioc),
   'pvget reads the online flag of receiver 0 over pvAccess')
    or diag('pvget: ' . ($online // 'nothing') . "\nIOC output:\n" . slurp("$logdir/ioc.log"));

# A read-back: the firmware version the simulator reports (0x0045).
# a number, as the base at hand prints it (69 or 69.0)
my $fw = pvget_value("$R0:FwVersion");
ok(defined $fw && $fw =~ /^-?[0-9.eE+-]+$/ && $fw == 69, 'pvget reads FwVersion as Channel Access does')
    or diag('pvget: ' . ($fw // 'nothing'));

# A setpoint: pvput writes through the record to the receiver.
my ($out, $rc) = pva_put([], "$R0:BpmReg1Set", '4321');
is($rc, 0, 'a put of BpmReg1Set completes') or diag($out);
ok(wait_until(5, sub { (sim_get($bin, $ctl, 'bpm 0 1') // -1) == 4321 }),
   'the value put over pvAccess is in BPM register 1 of the simulator');

# A monitor: a polled value that the simulator changes on every read.
my $mon = pva_monitor('monitor', "$logdir/monitor.log", "$R0:FpgaMon0");
my %seen;
my $moved = wait_until(15, sub {
    %seen = map { ($_->{value} // '') => 1 } pva_updates(slurp($mon->{log}), "$R0:FpgaMon0");
    return keys %seen >= 3;
});
ok($moved, 'a monitor sees FpgaMon0 change with the polls')
    or diag(slurp($mon->{log}));
stop($mon);

# ---------------------------------------------------------------------------
# The group PV of receiver 0

my $G = "$R0:Snapshot";
my $snap = pva_fields($G);
my @want = ('cycle.value', 'online.value.index', 'fwVersion.value', 'alarm.severity',
            'timeStamp.secondsPastEpoch', 'stat.exchanges.value', 'stat.cycleTime.value',
            'bpm.set1.value',
            (map { "bpm.reg$_.value" } 0 .. 3), (map { "fpgaMon.reg$_.value" } 0 .. 8),
            (map { "pll.reg$_.value" } 0 .. 15), (map { "pllMon.reg$_.value" } 0 .. 7),
            'pll.reg0.alarm.severity', 'pll.reg0.timeStamp.nanoseconds');
my @missing = $snap ? grep { !defined $snap->{$_} } @want : @want;
ok(!@missing, "$G has the cycle, Online, the version, the register groups with alarm and "
   . 'time stamp, the statistics and the setpoints') or diag("missing: @missing");
# numbers as the client prints them: 4321, or 4321.0 for a double in JSON5
cmp_ok($snap && $snap->{'pll.reg0.value'} // -1, '==', 0x485901, 'its pll.reg0 is the chip identity');
cmp_ok($snap && $snap->{'bpm.reg1.value'} // -1, '==', 4321, 'its bpm.reg1 is what was put to BpmReg1Set');

# The updates of a monitor of the group: each one poll cycle. The simulator
# counts its FPGA and PLL monitoring reads in register 0 of each, and the
# poll reads each group once a cycle: in every update both are the cycle
# count plus a constant (16-bit registers), and a record of another cycle
# would break that. Returns a diagnosis, '' when all hold; $gapless: each
# update the cycle after the one before.
my @fields = ('cycle.value', 'fpgaMon.reg0.value', 'pllMon.reg0.value', 'stat.exchanges.value',
              'fpgaMon.reg0.alarm.severity', 'pllMon.reg0.alarm.severity');
my @request = ('cycle.value', 'fpgaMon.reg0', 'pllMon.reg0', 'stat.exchanges.value');
sub check_cycles {
    my ($updates, $gapless) = @_;
    my ($df, $dp, $dx, $last, @bad);
    for my $u (@$updates) {
        my ($c, $f, $p, $x, $fs, $ps) = map { $u->{$_} } @fields;
        if (grep { !defined $_ } $c, $f, $p, $x) {
            push @bad, 'an update without ' . join(' ', grep { !defined $u->{$_} } @fields[0 .. 3]);
            next;
        }
        # a group that was not read keeps its last values, in alarm: not
        # what this test looks at (the simulator answers every request)
        push @bad, "cycle $c: the FPGA or PLL monitoring group was not read (severity "
            . ($fs // '?') . ', ' . ($ps // '?') . ')' if ($fs // 0) || ($ps // 0);
        # four exchanges a cycle, one per register group: the statistics
        # of the cycle are the count at its end plus those of the attach
        my ($nf, $np, $nx) = (($f - $c) % 65536, ($p - $c) % 65536, $x - 4 * $c);
        $df //= $nf;
        $dp //= $np;
        $dx //= $nx;
        push @bad, "cycle $c: FPGA counter $f, PLL counter $p, $x exchanges: of another cycle"
            if $nf != $df || $np != $dp || $nx != $dx;
        push @bad, "cycle $c after cycle $last" if defined $last && $gapless && $c != $last + 1;
        # a server that gets to a cycle's trigger after the next cycle
        # reads that one, whole, and again at its own trigger
        push @bad, "cycle $c after cycle $last" if defined $last && $c < $last;
        $last = $c;
    }
    return join("\n", @bad[0 .. ($#bad < 9 ? $#bad : 9)]);
}

# 1 s polls: every cycle comes, once, whole
$mon = pva_monitor('group-monitor', "$logdir/group-monitor.log", $G, @request);
my @u;
# the last update may be cut short (by the monitor's stop, or still being
# written): it is left out
sub updates_of {
    my ($m) = @_;
    my @all = pva_updates(slurp($m->{log}), $G);
    pop @all;
    return @all;
}
wait_until(20, sub { pva_update_count(slurp($mon->{log}), $G) > 8 });
stop($mon);
@u = updates_of($mon);
cmp_ok(scalar(@u), '>=', 8, 'a monitor of the group gets an update per cycle at 1 s')
    or diag(slurp($mon->{log}));
my $why = check_cycles(\@u, 1);
is($why, '', 'each of its ' . scalar(@u) . ' updates is one whole cycle, the one after the last');

# Free-running polls (period 0, a cycle every few hundred microseconds):
# updates may be merged, never mixed
my @ca = ("$basebin/caput", '-w', '5');
ok((run_out(@ca, "$R0:PollPeriod.DRVL", 0))[1] == 0 && (run_out(@ca, "$R0:PollPeriod", 0))[1] == 0,
   'PollPeriod 0: free-running polls');
$mon = pva_monitor('group-monitor-0', "$logdir/group-monitor-0.log", $G, @request);
wait_until(20, sub { pva_update_count(slurp($mon->{log}), $G) > 2000 });
stop($mon);
@u = updates_of($mon);
cmp_ok(scalar(@u), '>=', 50, 'the monitor gets updates of free-running polls');
$why = check_cycles(\@u, 0);
is($why, '', 'each of its ' . scalar(@u) . ' updates is one whole cycle, none before the last'
   . (@u ? " (cycles $u[0]{'cycle.value'} to $u[-1]{'cycle.value'})" : ''));
ok((run_out(@ca, "$R0:PollPeriod", 1))[1] == 0 && (run_out(@ca, "$R0:PollPeriod.DRVL", 1))[1] == 0,
   'PollPeriod 1 again');

# A setpoint through the group: on a server that checks access security on
# group puts the IOC loads the group's setpoints writable (the test sets
# SNAPSHOT_PUT), and a put of bpm.set2 goes through BpmReg2Set to the
# receiver; elsewhere they are read-only and the put lands nowhere.
($out, $rc) = pva_put([], $G, 'bpm.set2.value=2345');
if ($group_put) {
    is($rc, 0, 'a put of bpm.set2 through the group completes') or diag($out);
    ok(wait_until(5, sub { (sim_get($bin, $ctl, 'bpm 0 2') // -1) == 2345 }),
       'and reaches BPM register 2 of the simulator');
    cmp_ok(pvget_value("$R0:BpmReg2Set") // -1, '==', 2345, 'BpmReg2Set holds it');
} else {
    ok(!wait_until(3, sub { (sim_get($bin, $ctl, 'bpm 0 2') // -1) == 2345 }),
       'this server does not check access security on group puts: the group\'s setpoints are '
       . 'read-only, the put does not reach the receiver');
    my $v = pvget_value("$R0:BpmReg2Set");
    ok(defined $v && $v != 2345, 'BpmReg2Set keeps its value') or diag($v // 'no value');
    my $f = pva_fields($G, 'bpm.set2.value');
    ok($f && defined $f->{'bpm.set2.value'} && $f->{'bpm.set2.value'} != 2345,
       'and the group shows it as it was') or diag(explain($f));
}

print {$ioc->{in}} "exit\n";
ok(wait_exit($ioc, 15), 'the IOC exits at "exit"');

done_testing();
