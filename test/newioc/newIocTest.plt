#!/usr/bin/env perl
# A new IOC made as README.md's "Using the module in an IOC" says, from the
# README's own lines: base's makeBaseApp.pl, the configure/RELEASE lines
# for the asyn, devBusMapped and devGenVar this module was built with (its
# stand-ins, or the real modules its configure/RELEASE.local names), the
# src/Makefile lines and the st.cmd lines, with the receivers' host and
# port replaced by the simulator's. The IOC is built in newioc-work/ beside
# this script and run against the receiver simulator on 127.0.0.1.
use strict;
use warnings;

use Test::More;
use File::Path qw(make_path remove_tree);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs qw(spawn running stop stop_all slurp wait_until
                    loopback_env run_out start_sim sim_ctl sim_get);

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $base = '@EPICS_BASE@';
my $bin     = "$top/bin/$arch";
my $basebin = "$base/bin/$arch";
my $work    = getcwd() . '/newioc-work';

END { my $rc = $?; stop_all(); $? = $rc; }
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };
$SIG{ALRM} = sub { diag('newioc: overall time-out'); stop_all(); exit 1; };
alarm 500;

loopback_env();
$ENV{PATH} = "$basebin:$bin:$ENV{PATH}";
$ENV{USER} ||= 'cavrcvr';   # makeBaseApp.pl needs a user name

# ---------------------------------------------------------------------------
# The README's lines

sub readme_blocks {
    my $text = slurp("$top/README.md");
    my ($sect) = $text =~ /^## Using the module in an IOC\n(.*?)^## /ms;
    return () unless defined $sect;
    my @blocks;
    push @blocks, $1 while $sect =~ /^```[^\n]*\n(.*?)^```/msg;
    return @blocks;
}

my @blocks = readme_blocks();
my ($shell)   = grep { /makeBaseApp\.pl/ } @blocks;
my ($stdRel)  = grep { /^ASYN\s*=\s*\$\(CAVRCVR\)\/support/m } @blocks;
my ($realRel) = grep { /^ASYN\s*=\s*\/path\/to\/asyn/m } @blocks;
my ($make)    = grep { /_DBD\s*\+=/ && /_LIBS\s*\+=/ } @blocks;
my ($stcmd)   = grep { /^iocshLoad\(/m } @blocks;
ok($shell && $stdRel && $realRel && $make && $stcmd,
   'README.md shows the makeBaseApp.pl commands, both RELEASE variants, the Makefile and the st.cmd lines')
    or BAIL_OUT('the README section "Using the module in an IOC" lacks lines this test builds from');

# The modules this tree was built with: the real ones when its
# configure/RELEASE.local names them, else the stand-ins.
my %real;
for my $f ("$top/configure/RELEASE.local", "$top/configure/RELEASE") {
    next unless -f $f;
    for (split /\n/, slurp($f)) {
        $real{$1} //= $2 if /^\s*(ASYN|DEVBUSMAPPED|DEVGENVAR)\s*=\s*(\S+)\s*$/ && $2 !~ /\$\(TOP\)/;
    }
}
my $onReal = keys(%real) == 3;
diag($onReal ? "real modules: $real{ASYN}, $real{DEVBUSMAPPED}, $real{DEVGENVAR}"
             : 'the module\'s stand-ins');
my $release = $onReal ? $realRel : $stdRel;
$release =~ s{/path/to/cavRcvr}{$top}g;
if ($onReal) {
    $release =~ s{/path/to/asyn\b}{$real{ASYN}}g;
    $release =~ s{/path/to/devBusMapped\b}{$real{DEVBUSMAPPED}}g;
    $release =~ s{/path/to/devGenVar\b}{$real{DEVGENVAR}}g;
}
unlike($release, qr{/path/to}, 'every path of the RELEASE lines is filled in');

# ---------------------------------------------------------------------------
# Make and build the IOC

remove_tree($work);
make_path($work);
my ($out, $rc) = run_out('sh', '-e', '-c', "cd '$work' && $shell 2>&1");
my $ioc = "$work/myIoc";
ok($rc == 0 && -f "$ioc/configure/RELEASE" && -f "$ioc/myIocApp/src/Makefile" &&
   -f "$ioc/iocBoot/iocmyIoc/st.cmd", 'makeBaseApp.pl makes the IOC as the README says')
    or diag($out);

# Each file gets the README's lines at the place the README names.
sub edit {
    my ($file, $where, $lines, $after) = @_;
    my $text = slurp($file);
    return 0 unless $text =~ /^\Q$where\E[ \t]*$/m;
    $text =~ s/^(\Q$where\E[ \t]*)$/$after ? "$1\n$lines" : $lines/me;
    open(my $fh, '>', $file) or return 0;
    print $fh $text;
    close $fh;
    return 1;
}

my ($sim, $ports, $ctl) = start_sim($bin, 2, "$work/sim.log");
ok($sim, 'the receiver simulator starts with two receivers') or diag(slurp("$work/sim.log"));
my $st = $stcmd;
$st =~ s/HOST=bpm-rcvr-(\d+),PORT=\d+/"HOST=127.0.0.1,PORT=" . ($ports->[$1] \/\/ 0)/ge;

chomp(my $rel = $release);
chomp(my $mk = $make);
chomp($st);
my $relText = slurp("$ioc/configure/RELEASE");
my $relOk = $relText =~ s/^(EPICS_BASE\s*=)/$rel\n$1/m;
if ($relOk) { open(my $fh, '>', "$ioc/configure/RELEASE") or die; print $fh $relText; close $fh; }
ok($relOk && edit("$ioc/myIocApp/src/Makefile", '#myIoc_DBD += xxx.dbd', $mk, 0) &&
   edit("$ioc/iocBoot/iocmyIoc/st.cmd", '## Load record instances', $st, 1),
   'the README\'s lines go into configure/RELEASE, myIocApp/src/Makefile and st.cmd');

# A module built with a sanitizer (tools/run-sanitized) links only into an
# IOC built with the same one.
my ($san) = (-f "$top/configure/CONFIG_SITE.local" ? slurp("$top/configure/CONFIG_SITE.local") : '')
    =~ /^\s*SANITIZE\s*=\s*(\S+)/m;
if ($san) {
    open(my $fh, '>', "$ioc/configure/CONFIG_SITE.local") or die;
    print $fh "USR_CFLAGS += -fsanitize=$san -fno-omit-frame-pointer -g\n",
              "USR_CXXFLAGS += -fsanitize=$san -fno-omit-frame-pointer -g\n",
              "USR_LDFLAGS += -fsanitize=$san\n";
    close $fh;
}
($out, $rc) = run_out('sh', '-c', "cd '$ioc' && make -j2 2>&1");
ok($rc == 0 && -x "$ioc/bin/$arch/myIoc", 'the IOC builds') or diag($out);

# ---------------------------------------------------------------------------
# Run it against the simulator

# A repeater of our own, on the test's port: one that a caget started
# would hold the caget's output open.
spawn(name => 'caRepeater', cmd => ["$basebin/caRepeater"], log => "$work/caRepeater.log");
my $p = spawn(name => 'myIoc', stdin => 1, dir => "$ioc/iocBoot/iocmyIoc",
              cmd => ["../../bin/$arch/myIoc", 'st.cmd'], log => "$work/ioc.log");

sub caget {
    my ($out, $rc) = run_out('caget', '-t', '-w', '3', $_[0]);
    return undef if $rc != 0;
    $out =~ s/^\s+|\s+$//g;
    return $out;
}
sub caput {
    my ($out, $rc) = run_out('caput', '-c', '-t', '-w', '10', @_);
    return $rc == 0;
}

# The records of each receiver as the README's st.cmd lines name them
my @rcvr;
for (split /\n/, $st) {
    next unless /N=(\d+).*?P=([^,"]+)(?:,R=([^,"]+))?/;
    push @rcvr, { n => $1, pv => $2 . ($3 // "$1:") };
}
ok(@rcvr == 2 && !grep({ $_->{n} > 1 } @rcvr), 'the st.cmd lines attach receivers 0 and 1');

ok(wait_until(30, sub { !running($p) || !grep { (caget("$_->{pv}Online") // '') ne 'Online' } @rcvr }) &&
   running($p), 'the IOC runs and both receivers are Online')
    or diag(slurp("$work/ioc.log"));

for my $r (@rcvr) {
    my $v = 0x1230 + $r->{n};
    ok(caput("$r->{pv}BpmReg1Set", $v) && (sim_get($bin, $ctl, "bpm $r->{n} 1") // -1) == $v,
       "a put to $r->{pv}BpmReg1Set reaches receiver $r->{n}");
    ok(wait_until(10, sub { (caget("$r->{pv}BpmReg1") // '') eq $v }),
       "$r->{pv}BpmReg1 reads it back");
}
my @log = grep { /error|warning/i } split /\n/, slurp("$work/ioc.log");
ok(!@log, 'the IOC logs no error or warning') or diag(join("\n", @log));

stop($p);
stop($sim) if $sim;
done_testing();
