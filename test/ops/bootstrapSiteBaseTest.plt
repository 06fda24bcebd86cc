#!/usr/bin/env perl
# tools/bootstrap and a site's own EPICS base: a base that
# configure/RELEASE.local names outside the project's .deps/ is used as it
# is, whatever build stamp it carries, and one that is not a built base gets
# a message; in no case is anything in it changed. Runs a copy of tools/ in
# a scratch tree against scratch bases. Steps aside when a package that the
# bootstrap installs is missing, so that the test never installs one.
use strict;
use warnings;

use Test::More;
use File::Path qw(make_path remove_tree);
use File::Copy qw(copy);
use File::Find;
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs;

my $top = '@TOP@';
my $boot = slurp("$top/tools/bootstrap");
my ($pkgs) = $boot =~ /local pkgs="([^"]*)"/;
plan skip_all => 'tools/bootstrap names no package list' unless defined $pkgs;
my @missing = grep { system("dpkg -s $_ >/dev/null 2>&1") != 0 } split ' ', $pkgs;
plan skip_all => "packages the bootstrap would install are missing: @missing" if @missing;

my $scratch = getcwd() . '/bootstrap-scratch';
remove_tree($scratch);
make_path("$scratch/top/configure");
system('cp', '-r', "$top/tools", "$scratch/top/") == 0 or die "cp tools: $?";

# Every file under a folder with its size, mode and time of change
sub snapshot {
    my ($dir) = @_;
    my @e;
    find({ no_chdir => 1, wanted => sub {
        my @s = lstat($_);
        push @e, join(' ', $_, $s[7], $s[2], $s[9]);
    } }, $dir);
    return join("\n", sort @e);
}

# name, files of the base (path => content), exit 0?, message
my @cases = (
    [ 'a built base with the stamp of another configuration',
      { 'configure/CONFIG_BASE' => '', 'bin/x/caget' => '', 'lib/x/libpvAccess.so' => '',
        '.built' => "SUBMODULES=other\n" },
      1, qr/using the EPICS base named in configure\/RELEASE\.local as it is/ ],
    [ 'a built base without pvAccess',
      { 'configure/CONFIG_BASE' => '', 'bin/x/caget' => '', 'lib/x/libCom.so' => '' },
      1, qr/no pvAccess libraries/ ],
    [ 'a stamped folder without configure/CONFIG_BASE',
      { '.built' => "SUBMODULES=pvData pvAccess pva2pva\n", 'README' => 'site notes' },
      0, qr/is not a built EPICS base/ ],
    [ 'an empty folder', {}, 0, qr/is not a built EPICS base/ ],
);
my $n = 0;
for my $c (@cases) {
    my ($what, $files, $ok, $msg) = @$c;
    my $base = "$scratch/base" . $n++;
    make_path($base);
    for my $f (keys %$files) {
        my ($d) = "$base/$f" =~ m{^(.*)/[^/]*$};
        make_path($d);
        open(my $fh, '>', "$base/$f") or die "$f: $!";
        print $fh $files->{$f};
        close $fh;
    }
    open(my $fh, '>', "$scratch/top/configure/RELEASE.local") or die $!;
    print $fh "EPICS_BASE = $base\n";
    close $fh;
    my $before = snapshot($base);
    my ($out, $rc) = run_out('/bin/sh', '-c', "'$scratch/top/tools/bootstrap' 2>&1");
    is($rc == 0 ? 1 : 0, $ok, "$what: bootstrap " . ($ok ? 'goes on' : 'stops')) or diag($out);
    like($out // '', $msg, "$what: it says so") or diag($out);
    is(snapshot($base), $before, "$what: nothing in the base changed");
}
remove_tree($scratch);
done_testing();
