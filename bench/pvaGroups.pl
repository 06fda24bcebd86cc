#!/usr/bin/env perl
# The receivers' group PVs under load: 24 simulated receivers polled at 1 s
# by the example IOC, first alone, then with one pvAccess client monitoring
# every receiver's Snapshot. Reports whether every poll cycle of every
# receiver reached the client once and whole (each update's cycle the one
# after the last; the simulator's FPGA and PLL monitoring counters and the
# exchange count the cycle's), and the IOC's CPU per receiver without and
# with the monitors, as a ratio. Run by bench/run-pva.
#
#   pvaGroups.pl TOP ARCH EPICS_BASE PVXS|- SECONDS
use strict;
use warnings;

use Time::HiRes qw(time sleep);
use File::Path qw(make_path);
use FindBin;
use lib "$FindBin::Bin/../test/common";
use CavRcvrProcs;
use CavRcvrPva;

my ($top, $arch, $base, $pvxs, $window) = @ARGV;
die "usage: $0 TOP ARCH EPICS_BASE PVXS|- SECONDS\n" unless defined $window;
my $n = 24;
my $bin = "$top/bin/$arch";
my $basebin = "$base/bin/$arch";
my $qsrv2 = $pvxs ne '-';
my $clients = pva_clients($basebin, $qsrv2 ? $pvxs : undef, $arch)
    or die "pvaGroups: no pvAccess clients in $basebin\n";
my $logdir = "$top/bench/O.$arch/pva-groups";
make_path($logdir);
unlink glob("$logdir/*");

END { my $rc = $?; stop_all(); $? = $rc; }
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };

loopback_env();
$ENV{PATH} = "$basebin:$bin:$ENV{PATH}";
spawn(name => 'caRepeater', cmd => ["$basebin/caRepeater"], log => "$logdir/caRepeater.log");
my ($sim, $ports, $ctl) = start_sim($bin, $n, "$logdir/sim.log");
die "pvaGroups: the simulator did not start\n" unless $sim;

my $P = 'BENCH:RCVR';
open(my $st, '>', "$logdir/st.cmd") or die "$logdir/st.cmd: $!";
print $st "epicsEnvSet(\"TOP\", \"$top\")\nepicsEnvSet(\"CAVRCVR\", \"$top\")\n",
          "dbLoadDatabase \"\$(TOP)/dbd/cavRcvrIoc.dbd\"\ncavRcvrIoc_registerRecordDeviceDriver pdbbase\n";
print $st "iocshLoad(\"\$(CAVRCVR)/db/cavRcvr.iocsh\", \"N=$_,HOST=127.0.0.1,PORT=$ports->[$_],P=$P\")\n"
    for 0 .. $n - 1;
print $st "iocInit\n";
close $st;
my $ioc = spawn(name => 'cavRcvrIoc', stdin => 1, dir => $logdir,
                cmd => ["$bin/cavRcvrIoc", "$logdir/st.cmd"], log => "$logdir/ioc.log");

my @groups = map { "$P$_:Snapshot" } 0 .. $n - 1;
my $up = wait_until(60, sub {
    return 0 unless running($ioc);
    my ($out, $rc) = run_out("$basebin/caget", '-w', '2', '-t', map { "$P$_:Online" } 0 .. $n - 1);
    return $rc == 0 && (() = ($out // '') =~ /^Online$/mg) == $n;
});
die "pvaGroups: the IOC did not bring all $n receivers online\n" . slurp("$logdir/ioc.log") unless $up;

# CPU time of every thread of the IOC, in seconds (schedstat: nanoseconds)
sub ioc_cpu {
    my $ns = 0;
    for my $t (glob("/proc/$ioc->{pid}/task/*/schedstat")) {
        my ($run) = split ' ', slurp($t);
        $ns += $run // 0;
    }
    return $ns / 1e9;
}
sub measure {
    my ($seconds) = @_;
    my ($c0, $t0) = (ioc_cpu(), time);
    sleep $seconds;
    my ($c1, $t1) = (ioc_cpu(), time);
    return ($c1 - $c0) / ($t1 - $t0);   # cores
}

sleep 5;    # past start-up
my $alone = measure($window);

my @fields = ('cycle.value', 'fpgaMon.reg0.value', 'pllMon.reg0.value', 'stat.exchanges.value');
my @request = ('cycle.value', 'fpgaMon.reg0', 'pllMon.reg0', 'stat.exchanges.value');
my $mon = pva_monitor('monitor', "$logdir/monitor.log", \@groups, @request);
wait_until(20, sub { my $t = slurp($mon->{log}); !grep { pva_update_count($t, $_) < 2 } @groups });
my $mark = -s $mon->{log};    # the updates before the window are not counted
my $watched = measure($window);
my $end = -s $mon->{log};
sleep 1.5;    # let the window's last updates be printed whole
stop($mon);

# each receiver's updates in the window
open(my $fh, '<', $mon->{log}) or die "$mon->{log}: $!";
seek($fh, $mark, 0);
read($fh, my $text, $end - $mark);
close $fh;
# the first and the last update of a PV in the window may be cut
my ($cycles, $lost, $mixed, $twice) = (0, 0, 0, 0);
for my $g (@groups) {
    my @u = pva_updates($text, $g);
    shift @u;
    pop @u;
    my ($last, $df, $dp, $dx);
    for my $u (@u) {
        my ($c, $f, $p, $x) = map { $u->{$_} } @fields;
        if (grep { !defined $_ } $c, $f, $p, $x) { $mixed++; next; }
        my ($nf, $np, $nx) = (($f - $c) % 65536, ($p - $c) % 65536, $x - 4 * $c);
        $df //= $nf; $dp //= $np; $dx //= $nx;
        $mixed++ if $nf != $df || $np != $dp || $nx != $dx;
        if (defined $last) {
            $lost += $c - $last - 1 if $c > $last + 1;
            $twice++ if $c <= $last;
        }
        $last = $c;
        $cycles++;
    }
}
my $expected = $cycles + $lost;
my $ok = $lost == 0 && $mixed == 0 && $twice == 0 && $cycles >= $n * ($window - 3);
printf "pvaGroups: %d receivers at 1 s, %s, clients %s, %d s windows\n",
       $n, $qsrv2 ? "QSRV2 of $pvxs" : "base's QSRV", $clients, $window;
printf "| 11 | a PVA monitor of each of %d receivers' Snapshot at 1 s: cycles delivered, lost, "
       . "twice, mixed; IOC CPU per receiver without / with the monitors | %d/%d, %d lost, %d twice, "
       . "%d mixed %s; %.3f %% / %.3f %% of a core, ratio %.2f | every cycle once, none mixed |\n",
       $n, $cycles, $expected, $lost, $twice, $mixed, $ok ? 'PASS' : 'MISS',
       100 * $alone / $n, 100 * $watched / $n, $alone > 0 ? $watched / $alone : 0;
print {$ioc->{in}} "exit\n";
wait_exit($ioc, 15);
exit($ok ? 0 : 1);
