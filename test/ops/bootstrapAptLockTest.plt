#!/usr/bin/env perl
# tools/bootstrap and apt's lock: while another apt holds it (two
# bootstraps at once on a fresh machine) the bootstrap waits and says so,
# and installs once the lock is free; a lock held past APT_LOCK_WAIT, or
# another apt failure, stops it with its FAILED line. Runs a copy of tools/
# in a scratch tree against a scratch site base, with stand-ins for dpkg
# (one package missing) and apt-get on PATH, so that nothing is installed.
use strict;
use warnings;

use Test::More;
use File::Path qw(make_path remove_tree);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs;

my $top = '@TOP@';
my $scratch = getcwd() . '/aptlock-scratch';
remove_tree($scratch);
make_path("$scratch/top/configure", "$scratch/bin", "$scratch/base/configure",
          "$scratch/base/bin/x", "$scratch/base/lib/x");
system('cp', '-r', "$top/tools", "$scratch/top/") == 0 or die "cp tools: $?";
sub put {
    my ($name, $text, $mode) = @_;
    open(my $fh, '>', $name) or die "$name: $!";
    print $fh $text;
    close $fh;
    chmod $mode, $name if $mode;
}
put("$scratch/base/configure/CONFIG_BASE", '');
put("$scratch/base/lib/x/libpvAccess.so", '');
put("$scratch/top/configure/RELEASE.local", "EPICS_BASE = $scratch/base\n");
# dpkg: every package installed but procserv
put("$scratch/bin/dpkg", "#!/bin/sh\n[ \"\$2\" != procserv ]\n", 0755);
# apt-get: its calls counted; fails as the script in APT_SCRIPT says for
# each call in turn (lock: the lock is held; error: another failure; ok)
put("$scratch/bin/apt-get", <<'SH', 0755);
#!/bin/sh
n=$(cat "$APT_CALLS" 2>/dev/null | wc -l)
echo "$*" >>"$APT_CALLS"
what=$(echo "$APT_SCRIPT" | cut -d' ' -f$((n + 1)))
case "${what:-ok}" in
    lock) echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2; exit 100 ;;
    error) echo "E: Unable to locate package procserv" >&2; exit 100 ;;
esac
exit 0
SH

# what apt-get does call by call, the wait, exit 0?, output, calls
my @cases = (
    [ 'the lock held twice, then free', 'lock lock ok', 60, 1,
      qr/waiting for apt's lock \(another apt-get is running\), at most 60 s/, 3 ],
    [ 'the lock held past the wait', join(' ', ('lock') x 40), 1, 0,
      qr/FAILED: apt-get install procserv/, undef ],
    [ 'another failure: no waiting', 'error error error', 60, 0,
      qr/FAILED: apt-get install procserv/, 3 ],
);
for my $c (@cases) {
    my ($what, $script, $wait, $ok, $msg, $calls) = @$c;
    my $log = "$scratch/calls";
    unlink $log;
    local $ENV{PATH} = "$scratch/bin:$ENV{PATH}";
    local $ENV{APT_SCRIPT} = $script;
    local $ENV{APT_CALLS} = $log;
    local $ENV{APT_LOCK_WAIT} = $wait;
    local $ENV{APT_LOCK_POLL} = 0.2;
    my ($out, $rc) = run_out('/bin/sh', '-c', "'$scratch/top/tools/bootstrap' 2>&1");
    my @made = -f $log ? split(/\n/, slurp($log)) : ();
    is($rc == 0 ? 1 : 0, $ok, "$what: bootstrap " . ($ok ? 'goes on' : 'stops')) or diag($out);
    like($out // '', $msg, "$what: it says so") or diag($out);
    if (defined $calls) {
        is(scalar @made, $calls, "$what: $calls calls of apt-get") or diag(join("\n", @made));
    } else {
        ok(@made >= 2 && @made < 20, "$what: it gave up after " . scalar(@made) . " calls")
            or diag(join("\n", @made));
    }
    ok(!@made || $made[0] =~ /-o DPkg::Lock::Timeout=\Q$wait\E install -y --no-install-recommends procserv/,
       "$what: apt-get waits for dpkg's lock itself too ('$made[0]')");
    unlike($out // '', qr/waiting for apt's lock/, "$what: no waiting for another failure")
        if $script =~ /^error/;
}
remove_tree($scratch);
done_testing();
