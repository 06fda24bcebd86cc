#!/usr/bin/env perl
# End-to-end tests of the cavity BPM receiver IOC.
#
# Starts the receiver simulator (two receivers) and the example IOC
# (bin/<arch>/cavRcvrIoc with iocBoot/iocCavRcvr/st.cmd) as separate
# processes on 127.0.0.1, with Channel Access ports of their own, and drives
# them with base's caget, caput and camonitor and the simulator's control
# commands. The records poll every second.
#
# Logs of every process go to e2e-logs/ beside this script.
use strict;
use warnings;

use Test::More;
use Time::HiRes qw(time sleep);
use IO::Socket::INET;
use File::Path qw(make_path);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs qw(spawn running wait_exit stop stop_all slurp wait_until
                    loopback_env run_out start_sim sim_ctl);

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $base = '@EPICS_BASE@';

my $bin     = "$top/bin/$arch";
my $basebin = "$base/bin/$arch";
my $iocBoot = "$top/iocBoot/iocCavRcvr";
my $logdir  = getcwd() . '/e2e-logs';
make_path($logdir);
unlink glob("$logdir/*");

my $P = 'E2E:RCVR';        # record prefix: receiver n's records are $P$n:...
my $R0 = "${P}0";
my $R1 = "${P}1";

# ---------------------------------------------------------------------------
# Processes (started and stopped through CavRcvrProcs)

END {
    my $rc = $?;
    stop_all();
    $? = $rc;
}
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };
$SIG{PIPE} = 'IGNORE';
# A hung step must not hang the test run.
$SIG{ALRM} = sub { diag('e2e: overall time-out'); stop_all(); exit 1; };
alarm 400;

# ---------------------------------------------------------------------------
# Environment: loopback only, CA and PVA ports of our own

loopback_env();
$ENV{PATH} = "$basebin:$bin:$ENV{PATH}";

# ---------------------------------------------------------------------------
# Channel Access through base's tools

# The value (or field) as caget prints it, undef when it cannot be read.
sub caget {
    my ($pv) = @_;
    my ($out, $rc) = run_out('caget', '-t', '-w', '3', $pv);
    return undef if $rc != 0;
    $out =~ s/\s+$//;
    $out =~ s/^\s+//;
    return $out;
}

# The time stamp of a record's value, as "date time".
sub castamp {
    my ($pv) = @_;
    my ($out, $rc) = run_out('caget', '-a', '-w', '3', $pv);
    return undef if $rc != 0;
    my @f = split ' ', $out;
    return "$f[1] $f[2]";
}

# Put with completion: returns when the record has processed.
sub caput {
    my ($pv, $val, $timeout) = @_;
    my ($out, $rc) = run_out('caput', '-c', '-t', '-w', $timeout // 10, $pv, $val);
    return $rc == 0;
}

sub wait_pv {
    my ($pv, $want, $timeout) = @_;
    my $got;
    my $ok = wait_until($timeout, sub {
        $got = caget($pv);
        return defined $got && $got eq $want;
    });
    diag("$pv is " . ($got // 'unreadable') . ", expected $want") unless $ok;
    return $ok;
}

sub sevr { return caget("$_[0].SEVR") // 'unreadable'; }
sub astat { return caget("$_[0].STAT") // 'unreadable'; }

# ---------------------------------------------------------------------------
# The simulator

my $simCtlPort;
my @simPort;

sub sim { return sim_ctl($bin, $simCtlPort, $_[0]); }

# Value of "get ..." as a number, undef on error.
sub sim_get {
    my ($what) = @_;
    my $r = sim("get $what");
    return undef unless $r =~ /^ok\s+(\S+)/;
    my $v = $1;
    return $v =~ /^0x/i ? hex($v) : $v;
}

# The logged requests of receiver r since the last clearlog, oldest first:
# list of { type, addr, cnt, payload => [bytes] }.
sub sim_log {
    my ($r) = @_;
    my $out = sim("log $r 400");
    # a log that cannot be read would make every check on it vacuous
    die "cannot read the request log of receiver $r: $out\n" unless $out =~ /^ok \d+/;
    my @req;
    for my $l (split /\n/, $out) {
        next unless $l =~ /\btype=(\d+)/;
        my %q = (type => $1);
        $q{addr} = $l =~ /\baddr=(\d+)/ ? $1 : undef;
        $q{cnt}  = $l =~ /\bcnt=(\d+)/ ? $1 : undef;
        my ($data) = $l =~ /\bdata=([0-9a-f]*)/;
        $q{payload} = [ map { hex } unpack('(A2)*', $data // '') ];
        push @req, \%q;
    }
    return @req;
}

# 32-bit big-endian words of a payload.
sub words {
    my (@b) = @_;
    my @w;
    for (my $i = 0; $i + 3 < @b; $i += 4) {
        push @w, ($b[$i] << 24) | ($b[$i+1] << 16) | ($b[$i+2] << 8) | $b[$i+3];
    }
    return @w;
}

# One request to a receiver of the simulator, as a plain UDP client.
sub sim_udp {
    my ($port, $type, $reply_n) = @_;
    my $s = IO::Socket::INET->new(Proto => 'udp', PeerAddr => '127.0.0.1',
                                  PeerPort => $port, LocalAddr => '127.0.0.1')
        or return undef;
    my $task = 77;
    for (1 .. 3) {
        $s->send(pack('CCCCnn', 1, 0, $type, $task, 0, 0));
        my $rin = '';
        vec($rin, fileno($s), 1) = 1;
        next unless select(my $rout = $rin, undef, undef, 1.0);
        my $buf;
        $s->recv($buf, 600);
        next unless length($buf) == 8 + $reply_n && ord(substr($buf, 3, 1)) == $task;
        return [ unpack('C*', substr($buf, 8)) ];
    }
    return undef;
}

# ---------------------------------------------------------------------------
# Start everything

my $repeater = spawn(name => 'caRepeater', cmd => ["$basebin/caRepeater"],
                     log => "$logdir/caRepeater.log");

my ($simProc, $simPorts);
($simProc, $simPorts, $simCtlPort) = start_sim($bin, 2, "$logdir/sim.log");
@simPort = $simPorts ? @$simPorts : (0, 0);
unless (ok($simProc, 'the simulator starts with two receivers and a control port')) {
    diag("simulator output:\n" . slurp("$logdir/sim.log"));
    done_testing();
    exit 1;
}

# st.cmd takes the receivers' ports and the record settings from the
# environment.
$ENV{RCVR0_PORT}     = $simPort[0];
$ENV{RCVR1_PORT}     = $simPort[1];
$ENV{CAVRCVR_PREFIX} = $P;
$ENV{CAVRCVR_POLL}   = 1;
$ENV{CAVRCVR_ACCESS} = 1;
my $ioc = spawn(name => 'cavRcvrIoc', stdin => 1, dir => $iocBoot,
                cmd => ["$bin/cavRcvrIoc", 'st.cmd'],
                log => "$logdir/ioc.log");

sub ioc_log { return slurp($ioc->{log}); }

unless (ok(wait_until(30, sub { !running($ioc) || (caget("$R0:Online") // '') eq 'Online' }) && running($ioc),
           'the IOC starts and serves the receiver records over Channel Access')) {
    diag("IOC output:\n" . ioc_log());
    done_testing();
    exit 1;
}

# ---------------------------------------------------------------------------
# Attach and first cycles

is(caget("$R1:Online"), 'Online', 'receiver 1 is attached and online too');
is(caget("$R0:PollPeriod"), '1', 'the poll period written at init is read back');
is(caget("$R0:PollEnable"), 'On', 'polling is enabled at init');

my $sysBlock = sim_udp($simPort[0], 100, 22);
ok($sysBlock, 'the simulator answers a plain system block read');
$sysBlock ||= [ (0) x 22 ];
my $fw = ($sysBlock->[0] << 8) | $sysBlock->[1];
ok(wait_pv("$R0:FwVersion", $fw, 10), 'FwVersion shows the version of the system block');
# Bytes 8 to 11 count the seconds since power-up: they move.
ok(wait_until(10, sub {
       for my $b (2 .. 7, 12 .. 21) {
           return 0 unless (caget("$R0:SysReg$b") // '') eq $sysBlock->[$b];
       }
       return 1;
   }), 'SysReg2..7 and SysReg12..21 show those bytes of the system block');
is(sevr("$R0:SysReg21"), 'NO_ALARM', 'system registers are read without alarm');

# The simulator starts with its settings-lost flag set: the first poll cycle
# recovers it, which ends with 0x0024 written to the CSR.
ok(wait_until(15, sub { sim('lost 0') =~ /^ok\s+(0|no|false)\b/i }),
   'the first poll cycles clear the settings-lost flag of the simulator');
my @csr = grep { $_->{type} == 1 && ($_->{addr} // -1) == 0 } sim_log(0);
is(join(' ', map { sprintf '%04x', ($_->{payload}[0] << 8) | $_->{payload}[1] } @csr), '0020 0024',
   'attach writes 0x0020 to the CSR, the recovery 0x0024');

# ---------------------------------------------------------------------------
# Polled values appear and follow the simulator

ok(wait_until(10, sub { sevr("$R0:BpmReg0") eq 'NO_ALARM' && sevr("$R0:PllReg0") eq 'NO_ALARM' }),
   'polled read-backs have no alarm once read');
my $pll0 = caget("$R0:PllReg0") // 0;
is(sprintf('0x%06x', $pll0 & 0xffffff), '0x485901', 'PllReg0 carries the PLL chip identity');

{
    my $mon = spawn(name => 'camonitor', log => "$logdir/camonitor-fpga.log",
                    cmd => ["$basebin/camonitor", '-t', 'n', "$R0:FpgaMon0", "$R0:PllMon0"]);
    my %seen;
    my $moved = wait_until(15, sub {
        %seen = ();
        for (split /\n/, slurp($mon->{log})) {
            $seen{$1}{$2} = 1 if /^(\S+)\s+(-?\d+)/;
        }
        return keys %{ $seen{"$R0:FpgaMon0"} || {} } >= 3;
    });
    ok($moved, 'camonitor sees FpgaMon0 follow the changing FPGA monitoring value');
    stop($mon);
}

ok(sim('set bpm 0 2 4321') =~ /^ok/, 'the simulator takes a BPM register value');
ok(wait_pv("$R0:BpmReg2", 4321, 10), 'BpmReg2 follows the register of the simulator');
# A 16-bit read-back shows the register as 0..65535; its Raw input keeps
# the signed value of the receiver's variable
for my $v (0x7FFF, 0x8000, 0xBEEF, 0xFFFF) {
    my $hex = sprintf('0x%04X', $v);
    ok(sim("set bpm 0 2 $v") =~ /^ok/ && wait_pv("$R0:BpmReg2", $v, 10),
       "BpmReg2 reads $hex as $v");
    is(caget("$R0:BpmReg2Raw"), $v >= 0x8000 ? $v - 65536 : $v, "BpmReg2Raw holds $hex as a signed 16-bit number");
}
ok(sim('set pll 0 5 0x12345') =~ /^ok/, 'the simulator takes a PLL register value');
ok(wait_pv("$R0:PllReg5", 0x12345, 10), 'PllReg5 follows the register of the simulator');

# ---------------------------------------------------------------------------
# BPM setpoints are sent at once

ok(caput("$R0:BpmReg1Set", 4660), 'put to BpmReg1Set completes');
is(sim_get('bpm 0 1'), 4660, 'the value is in BPM register 1 of the simulator when the put completes');
ok(wait_pv("$R0:BpmReg1", 4660, 10), 'BpmReg1 reads the value back from the receiver');
is(sevr("$R0:BpmReg1Set"), 'NO_ALARM', 'a write the receiver acknowledges raises no alarm');
ok(caput("$R0:BpmReg3Set", 70000), 'put of a value above 65535 to BpmReg3Set completes');
is(sim_get('bpm 0 3'), 65535, 'BpmReg3Set is limited to 65535');
ok(caput("$R0:BpmReg2Set", 0x246), 'put to BpmReg2Set completes');
is(sim_get('bpm 0 2'), 0x246, 'BpmReg2Set reaches BPM register 2');

# ---------------------------------------------------------------------------
# PLL setpoints are staged until PllSend, then go in one request

sim('clearlog 0');
my $pll3 = sim_get('pll 0 3');
ok(caput("$R0:PllReg3Set", 0x123) && caput("$R0:PllReg7Set", 0x456) && caput("$R0:PllReg14Set", 0x789),
   'puts to PllReg3Set, PllReg7Set and PllReg14Set complete');
is(caget("$R0:PllReg3Staged"), 0x123, 'PllReg3Staged reads the staged value');
is(sevr("$R0:PllReg3Staged"), 'NO_ALARM', 'a staged register reads back without alarm');
is(caget("$R0:PllReg4Staged"), sim_get('pll 0 4'),
   'a register no one set is staged with the value the setpoint took from the receiver');
is(scalar(grep { $_->{type} == 2 } sim_log(0)), 0, 'staging sends no PLL write');
is(sim_get('pll 0 3'), $pll3, 'PLL register 3 of the simulator is unchanged while staged');

sim('clearlog 0');
ok(caput("$R0:PllSend", 1), 'put to PllSend completes');
{
    my @w = grep { $_->{type} == 2 } sim_log(0);
    is(scalar(@w), 1, 'PllSend sends one PLL write request');
    like(join(' ', map { sprintf '%08x', $_ } words(@{ $w[0]{payload} || [] })),
         qr/\b03000123\b.*\b07000456\b.*\b0e000789\b/,
         'the request holds registers 3, 7 and 14 in order, with the values put');
}
is(sim_get('pll 0 7'), 0x456, 'PLL register 7 of the simulator has the staged value');
ok(wait_pv("$R0:PllReg3", 0x123, 10), 'PllReg3 reads the sent value back from the receiver');

sim('clearlog 0');
ok(caput("$R0:PllReg0Set", 0x10), 'put to PllReg0Set completes');
{
    my @w = grep { $_->{type} == 2 } sim_log(0);
    is(join(' ', map { sprintf '%08x', $_ } map { words(@{ $_->{payload} }) } @w),
       '00000010', 'PllReg0Set is sent at once, alone');
}

# ---------------------------------------------------------------------------
# Poll enable

ok(caput("$R1:PollEnable", 0), 'put Off to PollEnable of receiver 1 completes');
{
    # Quiet for three poll periods: the cycle in progress may still end.
    my $n = sim('requests 1');
    my $changed = time;
    ok(wait_until(12, sub {
           my $m = sim('requests 1');
           if ($m ne $n) { $n = $m; $changed = time; }
           return time - $changed >= 3;
       }), 'receiver 1 gets no more requests while polling is off');
    ok(caput("$R1:PollEnable", 1), 'put On to PollEnable of receiver 1 completes');
    ok(wait_until(5, sub { sim('requests 1') ne $n }), 'receiver 1 is polled again');
}

# ---------------------------------------------------------------------------
# A silent receiver goes offline, its read-backs INVALID; it comes back

# Two poll cycles plus the time-outs of one cycle of four groups (2 s each).
my $offlineWithin = 2 * 1 + 4 * 2 + 8;

ok(sim('silent 0 on') =~ /^ok/, 'receiver 0 of the simulator goes silent');
ok(wait_pv("$R0:Online", 'Offline', $offlineWithin), 'Online turns Offline');
is(sevr("$R0:Online"), 'MAJOR', 'Offline is a MAJOR alarm');
ok(wait_until(10, sub {
       for my $pv (qw(BpmReg0 FpgaMon0 PllReg0 PllMon0)) {
           return 0 unless sevr("$R0:$pv") eq 'INVALID' && astat("$R0:$pv") eq 'READ';
       }
       return 1;
   }), 'every polled group is READ/INVALID');
is(caget("$R1:Online"), 'Online', 'receiver 1 stays online');
is(sevr("$R1:BpmReg0"), 'NO_ALARM', 'receiver 1 keeps its read-backs free of alarm');
ok(caput("$R0:BpmReg1Set", 4660, 30), 'a put to a silent receiver completes');
is(sevr("$R0:BpmReg1Set"), 'INVALID', 'the unacknowledged write raises an INVALID alarm');
is(astat("$R0:BpmReg1Set"), 'WRITE', 'the alarm is a WRITE alarm');

ok(sim('silent 0 off') =~ /^ok/, 'receiver 0 of the simulator answers again');
ok(wait_pv("$R0:Online", 'Online', $offlineWithin), 'Online turns back to Online');
ok(wait_until(10, sub {
       for my $pv (qw(BpmReg0 FpgaMon0 PllReg0 PllMon0)) {
           return 0 unless sevr("$R0:$pv") eq 'NO_ALARM';
       }
       return 1;
   }), 'the polled groups are free of alarm again');
is(sevr("$R0:Online"), 'NO_ALARM', 'Online is free of alarm again');

# ---------------------------------------------------------------------------
# An outage is recovered with the saved values

my $sysStamp = castamp("$R0:SysReg2");
sim('clearlog 0');
ok(sim('outage 0 begin') =~ /^ok/, 'receiver 0 of the simulator begins an outage');
ok(wait_pv("$R0:Online", 'Offline', $offlineWithin), 'the receiver goes Offline during the outage');
ok(sim('outage 0 end') =~ /^ok/, 'the outage ends, the simulator has lost its settings');
ok(wait_until(30, sub { sim('lost 0') =~ /^ok\s+(0|no|false)\b/i }), 'the IOC recovers the receiver');
is(sim_get('bpm 0 1'), 4660, 'BPM register 1 is restored');
is(sim_get('bpm 0 2'), 0x246, 'BPM register 2 is restored');
is(sim_get('bpm 0 3'), 65535, 'BPM register 3 is restored');
is(sim_get('pll 0 3'), 0x123, 'PLL register 3 is restored');
is(sim_get('pll 0 7'), 0x456, 'PLL register 7 is restored');
is(sim_get('pll 0 14'), 0, 'PLL register 14 is not restored');
{
    my @w = grep { $_->{type} == 1 || $_->{type} == 2 } sim_log(0);
    my $seq = join ' ', map {
        $_->{type} == 2
            ? 'pll(' . join(',', map { sprintf '%x', $_ >> 24 } words(@{ $_->{payload} })) . ')'
            : sprintf('bpm%d=%x', $_->{addr} // -1, (($_->{payload}[0] // 0) << 8) | ($_->{payload}[1] // 0))
    } @w;
    is($seq, 'pll(1,2,3,4,5,6,7,8,9,a,b,c,d,f) bpm1=1234 bpm2=246 bpm3=ffff bpm0=24',
       'recovery writes every PLL setpoint\'s value (not 14) in one request, BPM 1 to 3, then the CSR');
}
ok(wait_pv("$R0:Online", 'Online', 10), 'the receiver is Online after the outage');
ok(wait_pv("$R0:BpmReg1", 4660, 10), 'BpmReg1 reads the restored value');
ok(wait_until(10, sub { my $s = castamp("$R0:SysReg2"); defined $s && defined $sysStamp && $s ne $sysStamp }),
   'the system register records are processed again on reg_io after the recovery');
is(caget("$R0:SysReg2"), $sysBlock->[2], 'SysReg2 still shows byte 2 of the system block');
unlike(ioc_log(), qr/WARNING: Failed to configure receiver settings/, 'the recovery succeeded');

# ---------------------------------------------------------------------------
# A receiver that comes back with other firmware is reported

ok(sim(sprintf('fwversion 0 0x%04x', $fw + 1)) =~ /^ok/, 'the simulator will report another firmware version');
sim('outage 0 begin');
ok(wait_pv("$R0:Online", 'Offline', $offlineWithin), 'the receiver goes Offline');
sim('outage 0 end');
my $msg = sprintf('WARNING: Rcvr 0 firmware version changed from 0x%04x to 0x%04x; restart the IOC',
                  $fw, $fw + 1);
ok(wait_until(30, sub { index(ioc_log(), $msg) >= 0 }), 'the changed firmware version is logged');
ok(wait_until(30, sub { sim('lost 0') =~ /^ok\s+(0|no|false)\b/i }) && sim_get('bpm 0 1') == 4660,
   'the recovery still writes the settings to a supported version');
# the recovery asked for the system block, which the next cycle reads
ok(wait_pv("$R0:FwVersion", $fw + 1, 10), 'FwVersion shows the firmware the receiver came back with');
is(sevr("$R0:FwVersion"), 'MAJOR', 'FwVersion is in alarm: the IOC must be restarted for it');

# ---------------------------------------------------------------------------
# The debug flag switches the library's traces on the IOC's standard output

{
    my $trace = 'rcvrWriteBpmReg; writing to Rcvr0, register 2 value 4386 value 4386';
    ok(caput("$R0:Debug", 1), 'put On to Debug completes');
    ok(caput("$R0:BpmReg2Set", 0x1122), 'put to BpmReg2Set completes');
    # an empty command line makes the shell flush its output with the prompt
    print { $ioc->{in} } "\n";
    ok(wait_until(10, sub { index(ioc_log(), $trace) >= 0 }), 'the write is traced with Debug On');
    ok(caput("$R0:Debug", 0), 'put Off to Debug completes');
    ok(caput("$R0:BpmReg2Set", 0x1133), 'put to BpmReg2Set completes');
    # counted before the empty line, whose prompt may come back at once
    my $prompts = () = ioc_log() =~ /epics> /g;
    print { $ioc->{in} } "\n";
    ok(wait_until(10, sub { my $n = () = ioc_log() =~ /epics> /g; $n > $prompts }), 'the shell answers');
    unlike(ioc_log(), qr/value 4403/, 'the write is not traced with Debug Off');
}

# ---------------------------------------------------------------------------
# Limits of the poll period

ok(caput("$R1:PollPeriod", 200), 'put of 200 to PollPeriod completes');
is(caget("$R1:PollPeriod"), 127, 'PollPeriod is limited to 127 s');
# a period lowered while the poll thread sleeps a long one applies within a
# second, not after the rest of that sleep
{
    my $n = sim('requests 1');
    my $changed = time;
    ok(wait_until(15, sub {
           my $m = sim('requests 1');
           if ($m ne $n) { $n = $m; $changed = time; }
           return time - $changed >= 2.5;
       }), 'at a period of 127 s receiver 1 falls quiet after its cycle');
    ok(caput("$R1:PollPeriod", 1), 'put of 1 to PollPeriod completes');
    ok(wait_until(3, sub { sim('requests 1') ne $n }),
       'receiver 1 is polled again within 3 s of its period lowered from 127 s to 1 s');
}
ok(caput("$R1:PollPeriod", -5), 'put of -5 to PollPeriod completes');
is(caget("$R1:PollPeriod"), 1, 'PollPeriod is limited to 1 s (POLL_MIN, the floor)');

# ---------------------------------------------------------------------------
# Statistics of each receiver, and the receiver events in the IOC log

{
    my @stat = qw(StatExchanges StatTimeouts StatRetries StatBadReplies StatLateReplies
                  StatRecoveries StatRecoveriesFailed);
    my $num = sub { my $v = caget($_[0]); return defined $v && $v =~ /^-?\d+(\.\d+)?$/ ? $v : undef; };

    # the events of the sections above; a line may follow the shell's prompt
    my $bol = qr/(?:^|epics> )/m;
    my $log = ioc_log();
    like($log, qr/${bol}Rcvr0: offline \(no reply from RCVR0\)$/m, 'the IOC log says when receiver 0 went silent');
    like($log, qr/${bol}Rcvr0: online again \(RCVR0 answers\)$/m, 'and when it answered again');
    like($log, qr/${bol}Rcvr0: settings lost, restoring them \(RCVR0\)$/m, 'the log says when a recovery begins');
    like($log, qr/${bol}Rcvr0: settings restored \(RCVR0\)$/m, 'and when it restored the settings');
    my $r0 = join ' ', map { $num->("$R0:$_") // 'unreadable' } @stat;
    ok(wait_until(10, sub {
           my ($x, $t, $r, $b, $l, $ok, $bad) = map { $num->("$R0:$_") // -1 } @stat;
           return $x > 0 && $t > 0 && $r > 0 && $ok >= 3 && $bad == 0;
       }), "receiver 0 counted exchanges, time-outs, retries and its recoveries ($r0)");

    ok(caput("$R1:PollPeriod", 1), 'receiver 1 polls every second again');
    for my $pv (@stat, qw(StatCycleTime StatLastReplyAge)) {
        ok(defined $num->("$R1:$pv"), "$R1:$pv is served (" . (caget("$R1:$pv") // 'unreadable') . ')');
    }
    is(caget("$R1:StatCycleTime.EGU"), 's', 'StatCycleTime is in seconds');

    # Quiet for three seconds: the cycle in progress has ended, and the
    # records have had the figures it left.
    my $quiet = sub {
        my $n = sim('requests 1');
        my $changed = time;
        return wait_until(15, sub {
            my $m = sim('requests 1');
            if ($m ne $n) { $n = $m; $changed = time; }
            return time - $changed >= 3;
        });
    };

    # zeroed while nothing is exchanged: every counter reads 0
    ok(caput("$R1:PollEnable", 0), 'polling of receiver 1 off');
    $quiet->();
    ok(caput("$R1:StatReset", 1), 'put 1 to StatReset completes');
    ok(wait_until(5, sub { !grep { ($num->("$R1:$_") // -1) != 0 } @stat }),
       'StatReset zeroes every counter: ' . join(' ', map { caget("$R1:$_") // '?' } @stat));
    my $age0 = $num->("$R1:StatLastReplyAge") // 0;
    ok(wait_until(10, sub { ($num->("$R1:StatLastReplyAge") // 0) >= $age0 + 1 }),
       'StatLastReplyAge grows while nothing is exchanged');
    ok(caput("$R1:PollEnable", 1), 'polling of receiver 1 on');
    ok(wait_until(10, sub { ($num->("$R1:StatExchanges") // 0) > 0 }), 'StatExchanges counts again');
    ok(wait_until(10, sub { ($num->("$R1:StatLastReplyAge") // 99) < $age0 }),
       'StatLastReplyAge starts again with the replies');

    # faults of the simulator, each with the counters it moves
    my @faults = (
        [ 'drop 1 1',        'drop 1 0',        [ 'StatTimeouts', 'StatRetries' ], 'dropped replies' ],
        [ 'wrongtask 1 on',  'wrongtask 1 off', [ 'StatBadReplies' ],              'replies with a wrong task id' ],
        [ 'replylen 1 -2',   'replylen 1 0',    [ 'StatBadReplies' ],              'short replies' ],
        [ 'delay 1 2.5',     'delay 1 0',       [ 'StatLateReplies' ],             'replies 2.5 s late' ],
    );
    for my $f (@faults) {
        my ($on, $off, $moves, $what) = @$f;
        my %before = map { $_ => $num->("$R1:$_") // 0 } @$moves;
        ok(sim($on) =~ /^ok/, "simulator: $on");
        ok(wait_until(30, sub { !grep { ($num->("$R1:$_") // 0) <= $before{$_} } @$moves }),
           "$what move " . join(', ', map { "$_ from $before{$_} to " . (caget("$R1:$_") // '?') } @$moves));
        if ($on eq 'drop 1 1') {
            ok(wait_pv("$R1:Online", 'Offline', 20), 'receiver 1 goes Offline while its replies are dropped');
            ok(wait_until(10, sub { ioc_log() =~ /${bol}Rcvr1: offline \(no reply from RCVR1\)$/m }),
               'the IOC log says receiver 1 is offline');
            my $age = $num->("$R1:StatLastReplyAge") // 0;
            ok(wait_until(10, sub { ($num->("$R1:StatLastReplyAge") // 0) >= $age + 2 }),
               'StatLastReplyAge grows while the receiver is silent');
        }
        ok(sim($off) =~ /^ok/, "simulator: $off");
        ok(wait_pv("$R1:Online", 'Online', 30), 'receiver 1 is Online again');
        if ($on eq 'drop 1 1') {
            ok(wait_until(10, sub { ioc_log() =~ /${bol}Rcvr1: online again \(RCVR1 answers\)$/m }),
               'the IOC log says receiver 1 answers again');
        }
    }

    # the driver report prints the same figures
    ok(caput("$R1:PollEnable", 0), 'polling of receiver 1 off for the report');
    $quiet->();
    my %fig = map { $_ => $num->("$R1:$_") } @stat;
    # an empty command line makes the shell flush its output with the prompt
    print { $ioc->{in} } "dbior devCavRcvr 2\n\n";
    my $rep;
    ok(wait_until(10, sub { ($rep) = ioc_log() =~ /Rcvr  1:[^\n]*\n([^\n]*exchanges[^\n]*\n[^\n]*recoveries[^\n]*)/; defined $rep }),
       'dbior devCavRcvr 2 prints the statistics of receiver 1');
    $rep //= '';
    my $want = sprintf('exchanges %d, time-outs %d, retries %d, bad replies %d, late replies %d',
                       map { $fig{$_} // -1 } @stat[0 .. 4]);
    ok(index($rep, $want) >= 0, "the report shows the figures of the records ($want)") or diag($rep);
    ok(caput("$R1:PollEnable", 1), 'polling of receiver 1 on');
}

# ---------------------------------------------------------------------------
# Shut down

print { $ioc->{in} } "exit\n";
close $ioc->{in};
ok(wait_exit($ioc, 15), 'the IOC exits at "exit"');
unlike(ioc_log(), qr/FATAL|cantProceed/, 'the IOC reported no fatal error');
sim('quit');
ok(wait_exit($simProc, 10), 'the simulator exits at "quit"');
stop_all();

done_testing();
