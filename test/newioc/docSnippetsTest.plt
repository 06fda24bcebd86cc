#!/usr/bin/env perl
# The start-up lines of the documentation, run as written. Every code block
# of README.md and docs/*.md whose first line is a command of the example
# IOC (or "< file") runs in an IOC of its own, started in the example's
# iocBoot folder, against the receiver simulator on 127.0.0.1; a block of
# "epics> " lines runs at the prompt of the IOC of the block before it,
# and the lines between its commands are output that must appear.
#
# Filled in, as a site fills them in: the receivers' host and UDP port.
# Around a block, what its text says comes first: TOP and CAVRCVR (the
# module's top, as envPaths and the example st.cmd set them), the IOC's
# database definition unless the block loads it, the receivers its records
# name unless the block attaches them; iocInit after it unless it has it.
# A block passes when the IOC comes up, says nothing of an error, a
# warning, a command not found or a file it cannot open, and the records
# it loaded read Online.
use strict;
use warnings;

use Test::More;
use File::Path qw(make_path);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs qw(spawn running wait_exit stop stop_all slurp wait_until
                    loopback_env run_out start_sim);

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $base = '@EPICS_BASE@';
my $bin     = "$top/bin/$arch";
my $basebin = "$base/bin/$arch";
my $iocBoot = "$top/iocBoot/iocCavRcvr";
my $logdir  = getcwd() . '/docs-logs';
make_path($logdir);
unlink glob("$logdir/*");

END { my $rc = $?; stop_all(); $? = $rc; }
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };
$SIG{PIPE} = 'IGNORE';
$SIG{ALRM} = sub { diag('docs snippets: overall time-out'); stop_all(); exit 1; };
alarm 400;

loopback_env();
$ENV{PATH} = "$basebin:$bin:$ENV{PATH}";

# what the IOC and base report when something did not work
my $trouble = qr/error|warning|not found|unable|unbalanced|no such|illegal|undefined|fatal|usage:|failed/i;
# commands of modules the example IOC does not link
my %moduleOf = map { $_ => 'autosave' }
    qw(set_savefile_path set_requestfile_path set_pass0_restoreFile set_pass1_restoreFile
       create_monitor_set create_triggered_set makeAutosaveFiles save_restoreSet_status_prefix);
# base 3.15 has no asCheckClientIP; docs/access-security.md says to leave it out there
my $byAddress = slurp("$base/include/asLib.h") =~ /\basCheckClientIP\b/;

# ---------------------------------------------------------------------------
# The example IOC's commands, from its own "help" once its support is
# registered

my ($help) = run_out('/bin/sh', '-c', "printf '%s\\n' 'dbLoadDatabase \"$top/dbd/cavRcvrIoc.dbd\"' " .
                     "'cavRcvrIoc_registerRecordDeviceDriver pdbbase' help exit | '$bin/cavRcvrIoc' 2>&1");
my %command;
$command{$_} = 1 for ($help // '') =~ /(\w+)/g;
ok($command{cavityRcvrInit} && $command{iocshLoad} && $command{drvAsynIPPortConfigure},
   'the example IOC lists its commands (help)');
# The commands that make up start-up lines: a block whose first command is
# one of these gives start-up lines (the others show the shell at work)
my %startup = map { $_ => 1 }
    qw(epicsEnvSet dbLoadDatabase dbLoadRecords dbLoadTemplate iocshLoad drvAsynIPPortConfigure
       cavityRcvrInit var asSetFilename asSetSubstitutions iocInit), keys %moduleOf;

# ---------------------------------------------------------------------------
# The blocks of the documentation

# Code blocks (fenced, or indented by 4 after a blank line) of a file:
# [ first line number, lines ]
sub blocks {
    my ($file) = @_;
    my @lines = split /\n/, slurp($file), -1;
    my (@b, $cur, $fence);
    for my $i (0 .. $#lines) {
        my $l = $lines[$i];
        if (defined $fence) {
            if ($l =~ /^```/) { push @b, $fence; undef $fence; } else { push @{$fence->[1]}, $l; }
            next;
        }
        if ($l =~ /^```/) { $fence = [ $i + 2, [] ]; next; }
        my ($code) = $l =~ /^    (.*)$/;
        if (defined $code && ($cur || $i == 0 || $lines[$i - 1] =~ /^\s*$/)) {
            $cur //= [ $i + 1, [] ];
            push @{$cur->[1]}, $code;
            next;
        }
        next if $cur && $l =~ /^\s*$/ && $i < $#lines && $lines[$i + 1] =~ /^    /;
        push @b, $cur if $cur;
        undef $cur;
    }
    push @b, $cur if $cur;
    s/\s+$// for map { @{$_->[1]} } @b;
    return map { [ $_->[0], [ grep { length } @{$_->[1]} ] ] } @b;
}

# The kind of a block: 'startup', 'prompt' or undef (not for the IOC shell)
sub kind {
    my (@lines) = @_;
    return 'prompt' if @lines && !grep { !/^epics> / && $_ ne '' } @lines[0 .. 0];
    my ($first) = grep { !/^#/ } @lines;
    return undef unless defined $first;
    return 'startup' if $first =~ /^< \S+$/;
    my ($word) = $first =~ /^([A-Za-z_]\w*)/;
    return $word && ($startup{$word} || $word =~ /_registerRecordDeviceDriver$/) ? 'startup' : undef;
}

my @docs = ("$top/README.md", sort glob("$top/docs/*.md"));
my @cases;
for my $doc (@docs) {
    (my $name = $doc) =~ s{^\Q$top\E/}{};
    for my $b (blocks($doc)) {
        my $k = kind(@{$b->[1]});
        push @cases, { doc => $name, line => $b->[0], kind => $k, lines => $b->[1] } if $k;
    }
}
my ($access) = grep { $_->{doc} eq 'docs/access-security.md' && $_->{kind} eq 'startup' } @cases;
ok(@cases >= 10 && $access && grep({ $_->{kind} eq 'prompt' } @cases),
   scalar(@cases) . ' blocks of start-up lines, docs/access-security.md\'s among them');

# ---------------------------------------------------------------------------
# Running them

# A repeater of our own, on the test's port: one that a caget started
# would hold the test's output open.
spawn(name => 'caRepeater', cmd => ["$basebin/caRepeater"], log => "$logdir/caRepeater.log");
my ($sim, $ports) = start_sim($bin, 2, "$logdir/sim.log");
ok($sim, 'the simulator starts with two receivers') or BAIL_OUT(slurp("$logdir/sim.log"));

sub caget {
    my ($out, $rc) = run_out("$basebin/caget", '-t', '-w', '2', $_[0]);
    return undef unless $rc == 0 && defined $out;
    $out =~ s/^\s+|\s+$//g;
    return $out;
}

# The macros of the last quoted string of a line
sub macros {
    my ($line) = @_;
    my @q = $line =~ /"([^"]*)"/g;
    return {} unless @q && $q[-1] =~ /=/;
    return { map { /^([^=]+)=(.*)$/ ? ($1 => $2) : () } split /,/, $q[-1] };
}

my ($ioc, $iocLog, $n) = (undef, '', 0);
for my $c (@cases) {
    my $what = "$c->{doc}:$c->{line}";
    my @lines = @{$c->{lines}};
    if ($c->{kind} eq 'prompt') {
        if (!$ioc || !running($ioc)) {
            fail("$what: the IOC of the block before it runs");
            next;
        }
        my $mark = 'DOCS_DONE_' . ++$n;
        my @cmds = map { /^epics> (.*)$/ ? $1 : () } @lines;
        my @want = $byAddress ? grep { !/^epics> / } @lines : ();
        my $from = length(slurp($iocLog));
        print {$ioc->{in}} map { "$_\n" } @cmds, "epicsEnvSet $mark 1", "epicsEnvShow $mark";
        my $out = '';
        wait_until(10, sub { $out = substr(slurp($iocLog), $from); $out =~ /^\Q$mark\E=1$/m });
        my @bad = grep { /$trouble/ } split /\n/, $out;
        (my $flat = $out) =~ s/\s+/ /g;
        my @missing = grep { (my $w = $_) =~ s/\s+/ /g; index($flat, $w) < 0 } @want;
        ok($out =~ /^\Q$mark\E=1$/m && !@bad && !@missing,
           "$what: at the prompt: " . join('; ', @cmds) . (@want ? ' (with its output)' : ''))
            or diag(join("\n", @bad, map { "missing: $_" } @missing), "\n", $out);
        next;
    }

    if ($ioc) {
        print {$ioc->{in}} "exit\n";
        wait_exit($ioc, 10) or stop($ioc);
        undef $ioc;
    }
    my @mods = grep { !$command{$_} } map { /^([A-Za-z_]\w*)/ && $moduleOf{$1} ? $1 : () } @lines;
  SKIP: {
    skip "$what: needs $moduleOf{$mods[0]} ($mods[0]), which the example IOC does not link", 1 if @mods;

    # the receivers' host and port, as a site fills them in
    my (%rcvr, @prefix);
    for (@lines) {
        s/("RCVR(\d+)",\s*")[^"]*( UDP")/$1 . "127.0.0.1:" . ($ports->[$2] \/\/ 9) . $3/e;
        my $m = macros($_);
        if (/^(iocshLoad|dbLoadRecords)\b/ && defined $m->{N}) {
            s/HOST=[^,"]*,PORT=\d+/"HOST=127.0.0.1,PORT=" . ($ports->[$m->{N}] \/\/ 9)/e;
            $rcvr{$m->{N}} = 1;
            push @prefix, $m->{P} . ($m->{R} // "$m->{N}:") if defined $m->{P};
        }
        if (/^dbLoadTemplate\(.*cavRcvr\.substitutions/) {
            $rcvr{$_} = 1, push @prefix, ($m->{P} // '') . "$_:" for 0, 1;
        }
    }
    my $dropped = '';
    if (!$byAddress && grep { /^var asCheckClientIP\b/ } @lines) {
        @lines = grep { !/^var asCheckClientIP\b/ } @lines;
        $dropped = ' (without asCheckClientIP, as the text says for this base)';
    }
    my $attaches = grep { /cavityRcvrInit|cavRcvr\.iocsh/ } @lines;
    my @pre = ("epicsEnvSet(\"TOP\", \"$top\")", "epicsEnvSet(\"CAVRCVR\", \"$top\")");
    push @pre, "dbLoadDatabase \"\$(TOP)/dbd/cavRcvrIoc.dbd\"", 'cavRcvrIoc_registerRecordDeviceDriver pdbbase'
        unless grep { /^dbLoadDatabase\b/ } @lines;
    push @pre, map { ("drvAsynIPPortConfigure(\"RCVR$_\", \"127.0.0.1:$ports->[$_] UDP\", 0, 0, 1)",
                      "cavityRcvrInit $_ RCVR$_ drvRcvrUdpInit") } sort keys %rcvr
        unless $attaches;
    my @post = grep({ /^iocInit\b/ } @lines) ? () : ('iocInit');

    my $tag = ++$n;
    my $st = "$logdir/st-$tag.cmd";
    open(my $fh, '>', $st) or die "$st: $!";
    print $fh map { "$_\n" } @pre, @lines, @post;
    close $fh;
    $iocLog = "$logdir/ioc-$tag.log";
    $ioc = spawn(name => "ioc-$tag", stdin => 1, dir => $iocBoot,
                 cmd => ["$bin/cavRcvrIoc", $st], log => $iocLog);
    my $up = wait_until(20, sub { !running($ioc) || slurp($iocLog) =~ /iocRun: All initialization complete/ })
             && running($ioc);
    my $online = $up && wait_until(20, sub { !grep { (caget("${_}Online") // '') ne 'Online' } @prefix });
    my @bad = grep { /$trouble/ } split /\n/, slurp($iocLog);
    ok($up && $online && !@bad,
       "$what: " . scalar(@lines) . " line(s) run" . (@prefix ? ', ' . join(' ', map { "${_}Online" } @prefix) : '') .
       $dropped)
        or diag(join("\n", "st.cmd:", @pre, @lines, @post, '---', @bad ? @bad : slurp($iocLog)));
  }
}
if ($ioc) {
    print {$ioc->{in}} "exit\n";
    ok(wait_exit($ioc, 10), 'the last IOC exits at "exit"');
}
stop($sim);
done_testing();
