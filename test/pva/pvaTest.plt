#!/usr/bin/env perl
# The example IOC over pvAccess: its records served by QSRV beside Channel
# Access. Starts the simulator and the IOC as separate processes with
# pvAccess and Channel Access on 127.0.0.1 and ports of the test's own, then
# reads a read-back with pvget, puts a setpoint with pvput that must reach
# the simulator, and watches a polled value change with pvmonitor.
use strict;
use warnings;

use Test::More;
use Time::HiRes qw(time sleep);
use File::Path qw(make_path);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs;

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $base = '@EPICS_BASE@';
my $bin  = "$top/bin/$arch";
my $basebin = "$base/bin/$arch";

plan skip_all => 'this EPICS base has no pvAccess tools (base 3.15, or a 7.0 built without its pvAccess modules)'
    unless -x "$basebin/pvget" && -x "$basebin/pvput" && -x "$basebin/pvmonitor";
# Under ThreadSanitizer the IOC stops in base's pvAccess server: when a
# client goes, the transport's last reference is dropped on its own thread,
# which then joins itself, and the sanitizer's runtime aborts on that join.
plan skip_all => "ThreadSanitizer aborts inside base's pvAccess server when a client disconnects"
    if ($ENV{CAVRCVR_SANITIZER} // '') eq 'thread';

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
my $ioc = spawn(name => 'cavRcvrIoc', stdin => 1, dir => "$top/iocBoot/iocCavRcvr",
                cmd => ["$bin/cavRcvrIoc", 'st.cmd'], log => "$logdir/ioc.log");

# The field "value" of an NTScalar or NTEnum (its index) in what pvget and
# pvmonitor print with -M json: JSON up to base 7.0.6, JSON5 (keys without
# quotes: {value:30,...}) since.
sub json_key { my ($k) = @_; return qr/(?:"$k"|(?<![\w"])$k)\s*:\s*/; }
my ($vkey, $ikey) = (json_key('value'), json_key('index'));
my $json_value = qr/$vkey(?:\{\s*$ikey)?(-?\d+(?:\.\d+)?)/;

sub pvget_value {
    my ($pv) = @_;
    my ($out, $rc) = run_out('pvget', '-w', '3', '-M', 'json', $pv);
    return undef if $rc != 0;
    return $1 if $out =~ $json_value;
    return undef;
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
my ($out, $rc) = run_out('pvput', '-w', '5', "$R0:BpmReg1Set", '4321');
is($rc, 0, 'pvput of BpmReg1Set completes') or diag($out);
ok(wait_until(5, sub { (sim_get($bin, $ctl, 'bpm 0 1') // -1) == 4321 }),
   'the value put over pvAccess is in BPM register 1 of the simulator');

# A monitor: a polled value that the simulator changes on every read.
my $mon = spawn(name => 'pvmonitor', log => "$logdir/pvmonitor.log",
                cmd => ["$basebin/pvmonitor", '-M', 'json', "$R0:FpgaMon0"]);
my %seen;
my $moved = wait_until(15, sub {
    %seen = ();
    for (split /\n/, slurp($mon->{log})) {
        $seen{$1} = 1 if $_ =~ $json_value;
    }
    return keys %seen >= 3;
});
ok($moved, 'pvmonitor sees FpgaMon0 change with the polls')
    or diag(slurp($mon->{log}));
stop($mon);

print {$ioc->{in}} "exit\n";
ok(wait_exit($ioc, 15), 'the IOC exits at "exit"');

done_testing();
