#!/usr/bin/env perl
# The example IOC under procServ, as a service runs it: runProcServ starts
# procServ in the foreground with the IOC as its child and the console on a
# unix socket of mode 0660; the test runs "dbior devCavRcvr 1" on that
# console, then ends procServ with SIGTERM (what "systemctl stop" sends) and
# checks that the IOC went with it. Run as root, it also checks that
# runProcServ refuses root unless asked, and that another user (nobody)
# cannot connect to the console.
use strict;
use warnings;

use Test::More;
use Time::HiRes qw(time sleep);
use IO::Socket::UNIX;
use IO::Select;
use File::Path qw(make_path);
use File::Copy qw(copy);
use File::Temp qw(tempdir);
use Cwd qw(getcwd);
use lib '@TOP@/test/common';
use CavRcvrProcs;

my $top  = '@TOP@';
my $arch = '@ARCH@';
my $base = '@EPICS_BASE@';
my $bin  = "$top/bin/$arch";

my ($procServ) = grep { -x "$_/procServ" } split /:/, $ENV{PATH};
plan skip_all => 'procServ is not installed (Debian package procserv)' unless $procServ;

my $logdir = getcwd() . '/procserv-logs';
make_path($logdir);
unlink glob("$logdir/*");

END { my $rc = $?; stop_all(); $? = $rc; }
$SIG{INT} = $SIG{TERM} = sub { stop_all(); exit 1; };
$SIG{PIPE} = 'IGNORE';
$SIG{ALRM} = sub { diag('procServ test: overall time-out'); stop_all(); exit 1; };
alarm 120;

loopback_env();
$ENV{PATH} = "$base/bin/$arch:$bin:$ENV{PATH}";
# A repeater of our own, started first: one that caget started would keep
# caget's output pipe open after caget ends.
spawn(name => 'caRepeater', cmd => ["$base/bin/$arch/caRepeater"],
      log => "$logdir/caRepeater.log");

my ($sim, $ports) = start_sim($bin, 2, "$logdir/sim.log");
unless (ok($sim, 'the simulator starts with two receivers')) {
    diag(slurp("$logdir/sim.log"));
    done_testing();
    exit 1;
}

my $P = 'PS:RCVR';
# The console in a short folder of its own, whatever the depth of the
# clone; open to all for the look at it as another user below.
my $sockdir = tempdir('cavRcvrPs-XXXXXX', TMPDIR => 1, CLEANUP => 1);
chmod 0755, $sockdir;
my $socket = "$sockdir/console";
$ENV{RCVR0_PORT}     = $ports->[0];
$ENV{RCVR1_PORT}     = $ports->[1];
$ENV{CAVRCVR_PREFIX} = $P;
$ENV{PROCSERV_SOCKET} = $socket;
$ENV{EPICS_HOST_ARCH} = $arch;
delete $ENV{PROCSERV_LOG};
delete $ENV{PROCSERV_PORT};
delete $ENV{PROCSERV_ALLOW_ROOT};
my $root = $< == 0;

SKIP: {
    skip 'not root: the refusal of root is not tried', 2 unless $root;
    my ($out, $rc) = run_out('/bin/sh', '-c', "'$top/iocBoot/iocCavRcvr/runProcServ' 2>&1");
    isnt($rc, 0, 'as root without PROCSERV_ALLOW_ROOT runProcServ refuses to start');
    like($out // '', qr/refusing to run the IOC as root/, '... and says why') or diag($out);
}
$ENV{PROCSERV_ALLOW_ROOT} = 1 if $root;

# An IOC folder too deep for a unix socket (as in a CI clone): the default
# console moves to a short folder and runProcServ says where; a socket
# named too long is refused with the reason.
{
    my $deep = "$logdir/" . join('/', ('deep-folder-of-a-ci-clone') x 5) . '/iocBoot/iocCavRcvr';
    make_path($deep);
    copy("$top/iocBoot/iocCavRcvr/runProcServ", "$deep/runProcServ");
    chmod 0755, "$deep/runProcServ";
    local $ENV{PROCSERV_SOCKET};
    delete $ENV{PROCSERV_SOCKET};
    local $ENV{RUNTIME_DIRECTORY};
    delete $ENV{RUNTIME_DIRECTORY};
    my ($out, $rc) = run_out('/bin/sh', '-c', "'$deep/runProcServ' --console 2>&1");
    my @lines = split /\n/, $out // '';
    ok($rc == 0 && @lines == 2 && $lines[0] =~ /too deep for a unix socket; the console is \Q$lines[1]\E$/
           && length($lines[1]) < 108 && -d ($lines[1] =~ s{/console$}{}r),
       "from a folder of " . length("$deep/console") . " bytes the console is in a short folder")
        or diag($out);
    $ENV{PROCSERV_SOCKET} = "$deep/console";
    ($out, $rc) = run_out('/bin/sh', '-c', "'$deep/runProcServ' --console 2>&1");
    ok($rc != 0 && ($out // '') =~ /must be shorter than 108/, 'a socket named too long is refused')
        or diag($out);
}

my $server = spawn(name => 'procServ', log => "$logdir/procServ.log",
                   cmd => ["$top/iocBoot/iocCavRcvr/runProcServ"]);

# The console: procServ's unix socket, for its owner and group only.
my $console;
wait_until(20, sub {
    $console = IO::Socket::UNIX->new(Peer => $socket, Type => SOCK_STREAM);
    return $console || !running($server);
});
unless (ok($console, "procServ serves the console on the unix socket $socket")) {
    diag(slurp("$logdir/procServ.log"));
    done_testing();
    exit 1;
}
my @st = stat($socket);
is(@st ? sprintf('%04o', $st[2] & 07777) : 'none', '0660', 'the socket has mode 0660');
my $runuser = (grep { -x $_ } qw(/usr/sbin/runuser /sbin/runuser /usr/bin/runuser))[0];
SKIP: {
    skip 'a client as another user needs root and runuser', 1 unless $root && $runuser;
    chmod 0755, $logdir;
    my ($out) = run_out('/bin/sh', '-c', "$runuser -u nobody -- perl -MIO::Socket::UNIX -e '"
        . 'print !-S $ARGV[0] ? "cannot see the socket" : '
        . 'IO::Socket::UNIX->new(Peer => $ARGV[0], Type => SOCK_STREAM) ? "connected" : "refused: $!"'
        . "' '$socket' 2>&1");
    like($out // '', qr/^refused: Permission denied/, 'user nobody cannot connect to the console')
        or diag($out);
}
my $sel = IO::Select->new($console);
my $seen = '';
# Reads the console until the pattern shows or the time is up.
sub console_until {
    my ($re, $timeout) = @_;
    my $deadline = time + $timeout;
    while ($seen !~ $re) {
        my $left = $deadline - time;
        return 0 if $left <= 0;
        next unless $sel->can_read($left > 0.2 ? 0.2 : $left);
        my $n = sysread($console, my $buf, 4096);
        return 0 unless $n;
        $seen .= $buf;
    }
    return 1;
}

ok(console_until(qr/procServ/, 10), 'the console greets with procServ\'s banner')
    or diag($seen);
# The IOC reaches its prompt once iocInit is done; a line ending shows it.
my $prompt = wait_until(30, sub { print $console "\r\n"; console_until(qr/epics> /, 1) });
ok($prompt, 'the IOC under procServ reaches its shell prompt') or diag($seen);

# Both receivers online in the report (the first poll may take a period).
my $report = qr/Rcvr\s+0: port RCVR0,[^\n]*online.*Rcvr\s+1: port RCVR1,[^\n]*online/s;
my $online = wait_until(15, sub {
    $seen = '';
    print $console "dbior devCavRcvr 1\r\n";
    return console_until($report, 2);
});
ok($online, '"dbior devCavRcvr 1" on the console lists both receivers online')
    or diag($seen);
like($seen, qr/Driver: devCavRcvr/, 'the report is the driver\'s own');
# The module's version, as configure/CONFIG_CAVRCVR_VERSION gives it, in
# the report and as a record of the IOC.
my %v = slurp("$top/configure/CONFIG_CAVRCVR_VERSION") =~ /^CAVRCVR_(\w+)_VERSION\s*=\s*(\d+)/mg;
my $version = join('.', @v{qw(MAJOR MINOR MAINTENANCE)});
like($seen, qr/^\s+version \Q$version\E\r?$/m, "the report shows the version $version");
{
    my ($out, $rc) = run_out('caget', '-t', '-w', '5', "${P}:CavRcvrVersion");
    is($rc == 0 ? ($out =~ s/\s+$//r) : undef, $version, "${P}:CavRcvrVersion reads $version");
}

# The IOC serves Channel Access as usual.
my ($out, $rc) = run_out('caget', '-t', '-w', '5', "${P}0:Online");
is($rc == 0 ? ($out =~ s/\s+$//r) : undef, 'Online', 'the IOC under procServ serves its records');

# Stop as systemd does: SIGTERM to procServ alone, not to its group.
close $console;
kill 'TERM', $server->{pid};
ok(wait_exit($server, 10), 'procServ ends on SIGTERM');
my $gone = wait_until(10, sub {
    my (undef, $rc) = run_out('caget', '-w', '1', "${P}0:Online");
    return $rc != 0;
});
ok($gone, 'the IOC ended with procServ (its records are gone)');

done_testing();
