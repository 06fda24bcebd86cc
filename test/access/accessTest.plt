#!/usr/bin/env perl
# Access security of the receiver records under the example cavRcvr.acf.
# Starts the simulator and the example IOC (the records loaded with the
# groups of cavRcvr.acf, the rules loaded with asSetFilename), then puts to
# a setpoint, an expert field and read-backs over Channel Access and
# pvAccess as three clients: the user running the test, named an expert in
# a copy of the acf; daemon, named an operator; nobody, in no group. The
# other two accounts need root to run a client as them; without root only
# the test's own user's cases run.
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

my $logdir = getcwd() . '/access-logs';
make_path($logdir);
unlink glob("$logdir/*");
chmod 0755, $logdir;

END { my $rc = $?; stop_all(); $? = $rc; }
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };
$SIG{PIPE} = 'IGNORE';
$SIG{ALRM} = sub { diag('access security test: overall time-out'); stop_all(); exit 1; };
alarm 240;

my $me = getpwuid($<);
my $root = $< == 0;
my $runuser = (grep { -x $_ } qw(/usr/sbin/runuser /sbin/runuser /usr/bin/runuser))[0];
my $pva = -x "$basebin/pvput" && -x "$basebin/pvget";
# Clients as the other two accounts need root, runuser, and a base whose
# tools those accounts may run (not one in root's home, say).
my $others = $root && $runuser &&
    system($runuser, '-u', 'nobody', '--', 'test', '-x', "$basebin/caput") == 0;
my $others_why = $root && $runuser ? "the other accounts cannot run $basebin/caput"
                                   : 'clients as other users need root and runuser';

# The example rules, with this test's user as the expert and daemon as
# the operator; nothing else of the file changes.
my $acf = slurp("$top/db/cavRcvr.acf");
ok($acf =~ s/UAG\(CAVRCVR_OPERATORS\)\s*\{[^}]*\}/UAG(CAVRCVR_OPERATORS) { daemon }/
       && $acf =~ s/UAG\(CAVRCVR_EXPERTS\)\s*\{[^}]*\}/UAG(CAVRCVR_EXPERTS) { $me }/,
   'db/cavRcvr.acf names its operator and expert groups');
open(my $fh, '>', "$logdir/test.acf") or die "test.acf: $!";
print $fh $acf;
close $fh;

loopback_env();
$ENV{PATH} = "$basebin:$bin:$ENV{PATH}";
spawn(name => 'caRepeater', cmd => ["$basebin/caRepeater"], log => "$logdir/caRepeater.log");
my ($sim, $ports, $ctl) = start_sim($bin, 1, "$logdir/sim.log");
unless (ok($sim, 'the simulator starts')) {
    diag(slurp("$logdir/sim.log"));
    done_testing();
    exit 1;
}

my $P = 'ACF:RCVR0';
open($fh, '>', "$logdir/st.cmd") or die "st.cmd: $!";
print $fh <<"CMD";
epicsEnvSet("TOP", "$top")
dbLoadDatabase "\$(TOP)/dbd/cavRcvrIoc.dbd"
cavRcvrIoc_registerRecordDeviceDriver pdbbase
drvAsynIPPortConfigure("RCVR0", "127.0.0.1:$ports->[0] UDP", 0, 0, 1)
cavityRcvrInit(0, "RCVR0", "drvRcvrUdpInit")
dbLoadRecords("\$(TOP)/db/cavRcvr.template", "P=ACF:RCVR,N=0,POLL=1,ASG_SET=CAVRCVR_SET,ASG_EXPERT=CAVRCVR_EXPERT,ASG_RO=CAVRCVR_RO")
asSetFilename("$logdir/test.acf")
iocInit
CMD
close $fh;
my $ioc = spawn(name => 'cavRcvrIoc', stdin => 1, dir => $logdir,
                cmd => ["$bin/cavRcvrIoc", "$logdir/st.cmd"], log => "$logdir/ioc.log");

sub as_user {
    my ($user, @cmd) = @_;
    return @cmd if $user eq $me;
    return ($runuser, '-u', $user, '--', @cmd);
}

# A command's standard output and error together, and its exit status
sub run_merged {
    my (@cmd) = @_;
    return run_out('/bin/sh', '-c', join(' ', map { "'$_'" } @cmd) . ' 2>&1');
}

# 1 when the put was done, 0 when refused (the tool's message says so),
# undef for anything else, with the output in $last.
my $last = '';
sub put {
    my ($proto, $user, $pv, $value) = @_;
    my @cmd = $proto eq 'ca' ? ("$basebin/caput", '-w', '5', $pv, $value)
                             : ("$basebin/pvput", '-w', '5', $pv, $value);
    my ($out, $rc) = run_merged(as_user($user, @cmd));
    $last = $out // '';
    return 0 if $last =~ /Write access denied|Put not permitted/;
    return 1 if $rc == 0;
    return undef;
}

ok(wait_until(30, sub {
       return 1 unless running($ioc);
       my ($out, $rc) = run_out("$basebin/caget", '-w', '2', '-t', "$P:Online");
       return $rc == 0 && defined $out && $out =~ /Online/;
   }) && running($ioc), 'the IOC serves the receiver, online')
    or diag(slurp("$logdir/ioc.log"));

# client, record, value, allowed
my @cases = (
    [ $me,     "$P:BpmReg2Set", 4660, 1, 'expert, setpoint' ],
    [ $me,     "$P:Debug",      0,    1, 'expert, expert field' ],
    [ $me,     "$P:FwVersion",  1234, 0, 'expert, read-back' ],
    [ $me,     "$P:StatTimeouts", 7,  0, 'expert, statistic' ],
    [ 'daemon', "$P:BpmReg3Set", 291, 1, 'operator, setpoint' ],
    [ 'daemon', "$P:BpmReg0Set", 4,   0, 'operator, expert field (CSR)' ],
    [ 'daemon', "$P:FwVersion",  1234, 0, 'operator, read-back' ],
    [ 'nobody', "$P:BpmReg1Set", 17,  0, 'no group, setpoint' ],
    [ 'nobody', "$P:Debug",      1,   0, 'no group, expert field' ],
    [ 'nobody', "$P:BpmReg1",    5,   0, 'no group, read-back' ],
);
for my $proto ('ca', 'pva') {
  SKIP: {
    skip 'this EPICS base has no pvAccess tools', scalar(@cases) if $proto eq 'pva' && !$pva;
    # as in test/pva: the sanitizer's runtime stops the IOC in base's
    # pvAccess server when a client disconnects
    skip "ThreadSanitizer aborts inside base's pvAccess server when a client disconnects",
        scalar(@cases) if $proto eq 'pva' && ($ENV{CAVRCVR_SANITIZER} // '') eq 'thread';
    for my $c (@cases) {
        my ($user, $pv, $value, $allowed, $what) = @$c;
      SKIP: {
        skip "a client as $user: $others_why", 1 if $user ne $me && !$others;
        my $got = put($proto, $user, $pv, $value);
        is($got, $allowed, "$proto: $what ($user, $pv): " . ($allowed ? 'allowed' : 'refused'))
            or diag($last);
      }
    }
  }
}

# what was allowed reached the receiver; what was refused did not
is(sim_get($bin, $ctl, 'bpm 0 2'), 4660, 'the expert\'s setpoint is in BPM register 2');
SKIP: {
    skip $others_why, 2 unless $others;
    is(sim_get($bin, $ctl, 'bpm 0 3'), 291, 'the operator\'s setpoint is in BPM register 3');
    is(sim_get($bin, $ctl, 'bpm 0 1'), 0, 'the refused setpoint is not in BPM register 1');
}
my ($fw) = run_out("$basebin/caget", '-w', '2', '-t', "$P:FwVersion");
like($fw // '', qr/^\s*69\s*$/, 'FwVersion still shows the receiver\'s version');

print {$ioc->{in}} "exit\n";
ok(wait_exit($ioc, 15), 'the IOC exits at "exit"');
done_testing();
