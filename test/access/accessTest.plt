#!/usr/bin/env perl
# Access security of the receiver records under the example cavRcvr.acf.
# Starts the simulator and the example IOC, receiver 0 attached and its
# records loaded through db/cavRcvr.iocsh with the groups of cavRcvr.acf,
# the rules loaded with asSetFilename (and asCheckClientIP where base has
# it), and writes over Channel Access and pvAccess as three clients: the
# user running the test, named an expert in a copy of the acf; daemon,
# named an operator; nobody, in no group. The other two accounts need root
# to run a client as them; without root only the test's own user's cases
# run.
#
#   the table   every field of every record that can redirect it or make
#               it write (its links of every kind, PROC, SCAN, DISA, DISV,
#               ASG) and VAL, put back as read by accessProbe, one process
#               per account and protocol: allowed or refused as the acf's
#               rules give the field's level of the record's group
#   the path    an operator's link from PushSettings to the CSR is refused,
#               the push stays the operator's, the CSR keeps its value
#   values      setpoints put with caput and pvput reach the receiver or are
#               refused with the tools' own words
#   the floor   PollPeriod 0 (free-running polls) only through an expert
#   hosts       a client outside the host group is refused whatever host
#               name it sends (the IOC takes its address)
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
my $probe = getcwd() . '/accessProbe';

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
my $pva_why = !$pva ? 'this EPICS base has no pvAccess tools'
    # as in test/pva: the sanitizer's runtime stops the IOC in base's
    # pvAccess server when a client disconnects
    : ($ENV{CAVRCVR_SANITIZER} // '') eq 'thread'
    ? "ThreadSanitizer aborts inside base's pvAccess server when a client disconnects" : '';
my @protos = ('ca', $pva_why ? () : 'pva');
# Clients as the other two accounts need root, runuser, and a base whose
# tools those accounts may run (not one in root's home, say).
my $others = $root && $runuser &&
    system($runuser, '-u', 'nobody', '--', 'test', '-x', "$basebin/caput") == 0 &&
    system($runuser, '-u', 'nobody', '--', 'test', '-x', $probe) == 0;
my $others_why = $root && $runuser ? "the other accounts cannot run $basebin/caput or $probe"
                                   : 'clients as other users need root and runuser';
my %account = (expert => $me, operator => 'daemon', none => 'nobody');
my @roles = ('expert', $others ? ('operator', 'none') : ());

# Base 7.0 takes a client's host from its address with asCheckClientIP;
# 3.15 has no such variable and takes the host name the client sends.
my $byAddress = slurp("$base/include/asLib.h") =~ /\basCheckClientIP\b/;
chomp(my $hostname = lc(`hostname`));

# The example rules, with this test's user as the expert and daemon as
# the operator; the host group is the example's (localhost) where the IOC
# checks addresses, this host's name where it takes the name sent.
my $acf = slurp("$top/db/cavRcvr.acf");
ok($acf =~ s/UAG\(CAVRCVR_OPERATORS\)\s*\{[^}]*\}/UAG(CAVRCVR_OPERATORS) { daemon }/
       && $acf =~ s/UAG\(CAVRCVR_EXPERTS\)\s*\{[^}]*\}/UAG(CAVRCVR_EXPERTS) { $me }/
       && $acf =~ /HAG\(CAVRCVR_CONSOLES\)\s*\{\s*localhost\s*\}/,
   'db/cavRcvr.acf names its operator and expert groups and its consoles (localhost)');
$acf =~ s/(HAG\(CAVRCVR_CONSOLES\)\s*\{)[^}]*\}/$1 $hostname }/ unless $byAddress;
# the same rules for consoles elsewhere (a TEST-NET address)
(my $foreign = $acf) =~ s/(HAG\(CAVRCVR_CONSOLES\)\s*\{)[^}]*\}/$1 192.0.2.1 }/;
sub write_file {
    my ($f, $text) = @_;
    open(my $fh, '>', $f) or die "$f: $!";
    print $fh $text;
    close $fh;
}
write_file("$logdir/test.acf", $acf);
write_file("$logdir/foreign.acf", $foreign);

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
my %groups = (ASG_SET => 'CAVRCVR_SET', ASG_EXPERT => 'CAVRCVR_EXPERT', ASG_RO => 'CAVRCVR_RO');
my $asg = join(',', map { "$_=$groups{$_}" } sort keys %groups);
# The IOC under the rules of acf; waits until it serves the receiver
sub start_ioc {
    my ($acf, $tag) = @_;
    write_file("$logdir/st-$tag.cmd", <<"CMD" . ($byAddress ? "var asCheckClientIP 1\n" : '') . <<"CMD2");
epicsEnvSet("TOP", "$top")
epicsEnvSet("CAVRCVR", "$top")
dbLoadDatabase "\$(TOP)/dbd/cavRcvrIoc.dbd"
cavRcvrIoc_registerRecordDeviceDriver pdbbase
iocshLoad("\$(CAVRCVR)/db/cavRcvr.iocsh", "N=0,HOST=127.0.0.1,PORT=$ports->[0],P=ACF:RCVR,$asg")
CMD
asSetFilename("$logdir/$acf")
iocInit
CMD2
    my $p = spawn(name => "cavRcvrIoc-$tag", stdin => 1, dir => $logdir,
                  cmd => ["$bin/cavRcvrIoc", "$logdir/st-$tag.cmd"], log => "$logdir/ioc-$tag.log");
    ok(wait_until(30, sub { !running($p) || (caget("$P:Online") // '') eq 'Online' }) &&
       running($p), "the IOC under $acf serves the receiver, online")
        or diag(slurp("$logdir/ioc-$tag.log"));
    return $p;
}

sub as_user {
    my ($role, @cmd) = @_;
    my $user = $account{$role};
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
sub put_as {
    my ($proto, $prefix, $pv, $value) = @_;
    my @cmd = $proto eq 'ca' ? ("$basebin/caput", '-w', '5', $pv, $value)
                             : ("$basebin/pvput", '-w', '5', $pv, $value);
    my ($out, $rc) = run_merged(@$prefix, @cmd);
    $last = $out // '';
    return 0 if $last =~ /Write access denied|Put not permitted/;
    return 1 if $rc == 0;
    return undef;
}
sub put { my ($proto, $role, @rest) = @_; return put_as($proto, [as_user($role)], @rest); }
sub caget {
    my ($out, $rc) = run_out("$basebin/caget", '-w', '2', '-t', $_[0]);
    return undef unless $rc == 0 && defined $out;
    $out =~ s/^\s+|\s+$//g;
    return $out;
}

my $ioc = start_ioc('test.acf', 'example');

# ---------------------------------------------------------------------------
# The table

# The records of the template, with their groups
my (@records, %type);
for (split /\n/, slurp("$top/db/cavRcvr.template")) {
    if (/^record\((\w+),\s*"\$\(P\)\$\(R=\$\(N\):\)(\w+)"\)/) {
        push @records, { name => "$P:$2", type => $1 };
        $type{$1} = 1;
    }
    $records[-1]{group} = $groups{$1} if /field\(ASG,\s*"\$\((ASG_\w+)=DEFAULT\)"\)/ && @records;
}
ok(@records > 100 && !grep({ !$_->{group} } @records),
   scalar(@records) . ' records in the template, each in one of its three groups');

# Each record type's link fields and level-0 fields, from the IOC's .dbd
my (%links, %level0, $rtype, $field);
for (split /\n/, slurp("$top/dbd/cavRcvrIoc.dbd")) {
    $rtype = $1 if /^recordtype\((\w+)\)/;
    if (/^\s*field\((\w+),\s*DBF_(\w+)\)/) {
        $field = $1;
        push @{$links{$rtype}}, $field if $2 =~ /^(INLINK|OUTLINK|FWDLINK)$/;
    }
    push @{$level0{$rtype}}, $field if /asl\(ASL0\)/;
}
my @wrong = grep { join(' ', @{$level0{$_} // []}) ne 'VAL' } sort keys %type;
ok(!@wrong, 'VAL is the only level-0 field of ' . join(', ', sort keys %type) .
   (@wrong ? ' (not of ' . join(', ', map { "$_: @{$level0{$_} // []}" } @wrong) . ')' : ''));

# Who may write a field, by its level (VAL 0, every other one 1), in
# each group: the acf's rules
my %writers = (
    CAVRCVR_SET    => [ [qw(operator expert)], ['expert'] ],
    CAVRCVR_EXPERT => [ ['expert'],            ['expert'] ],
    CAVRCVR_RO     => [ [],                    [] ],
);
my %kind;          # channel => what it is, for the report
for my $r (@records) {
    $kind{"$r->{name}.$_"} = [ $r, 'links' ] for @{$links{$r->{type}}};
    $kind{"$r->{name}.$_"} = [ $r, $_ ] for qw(PROC SCAN ASG);
    $kind{"$r->{name}.$_"} = [ $r, 'DISA/DISV' ] for qw(DISA DISV);
    $kind{$r->{name}} = [ $r, 'VAL' ];
}
my @names = sort keys %kind;
write_file("$logdir/names", join("\n", @names) . "\n");
diag(scalar(@names) . ' channels');

# Under ThreadSanitizer the IOC halts on a lock-order report between
# base's CA server threads of one client (every frame of it in base's
# epicsMutex: none of this module) once a client opens this many channels
my $table_why = ($ENV{CAVRCVR_SANITIZER} // '') eq 'thread'
    ? "ThreadSanitizer halts the IOC on a lock order inside base's CA server with this many channels" : '';
SKIP: {
    skip $table_why, 1 if $table_why;
    my %asgSeen;
    for my $proto ('ca', 'pva') {
      SKIP: {
        skip $pva_why, 1 unless grep { $_ eq $proto } @protos;
        for my $role ('none', 'operator', 'expert') {
          SKIP: {
            skip "a client as $account{$role}: $others_why", 1 unless grep { $_ eq $role } @roles;
            my ($out) = run_merged(as_user($role, '/bin/sh', '-c', "exec '$probe' $proto < '$logdir/names'"));
            write_file("$logdir/probe-$proto-$role.out", $out // '');
            my %res;
            for (split /\n/, $out // '') {
                my ($name, @r) = split /\t/, $_, -1;
                $res{$name} = \@r if @r >= 2;
            }
            # mismatches per group and kind of field
            my (%bad, %count, %failed);
            for my $name (@names) {
                my ($r, $what) = @{$kind{$name}};
                my $level = $what eq 'VAL' ? 0 : 1;
                my $may = grep { $_ eq $role } @{$writers{$r->{group}}[$level]};
                my ($outcome, $value, $msg) = @{$res{$name} // ['none', '', '']};
                my $key = "$r->{group} $what";
                $count{$key}++;
                $failed{$key}++ if $outcome eq 'failed';
                push @{$bad{$key}}, "$name: $outcome $msg"
                    unless $may ? $outcome =~ /^(done|failed)$/ : $outcome eq 'refused';
                $asgSeen{$name} = $value if $proto eq 'ca' && $name =~ /\.ASG$/;
            }
            for my $key (sort keys %count) {
                my ($group, $what) = split / /, $key, 2;
                my $level = $what eq 'VAL' ? 0 : 1;
                my $may = grep { $_ eq $role } @{$writers{$group}[$level]};
                my @b = @{$bad{$key} // []};
                ok(!@b, sprintf('%s: %s (%s): %s of %s records, %d fields: %s%s', $proto, $role,
                                $account{$role}, $what, $group, $count{$key}, $may ? 'allowed' : 'refused',
                                $failed{$key} ? " ($failed{$key} refused by the database)" : ''))
                    or diag(join("\n", @b[0 .. ($#b < 9 ? $#b : 9)]));
            }
          }
        }
      }
}
my @asgWrong = grep { ($asgSeen{"$_->{name}.ASG"} // '') ne $_->{group} } @records;
ok(!@asgWrong, 'every record is in the group that its template line names, through cavRcvr.iocsh')
    or diag(join("\n", map { "$_->{name}: " . ($asgSeen{"$_->{name}.ASG"} // '?') } grep { defined } @asgWrong[0 .. 4]));
}

# ---------------------------------------------------------------------------
# The path through PushSettings to the CSR

SKIP: {
    skip "a client as daemon: $others_why", 2 + @protos unless $others;
    for my $proto (@protos) {
        is(put($proto, 'operator', "$P:PushSettings.OUT", "$P:BpmReg0Set PP"), 0,
           "$proto: the operator's link from PushSettings.OUT to the CSR is refused") or diag($last);
    }
    my ($out, $rc) = run_merged(as_user('operator', "$basebin/caput", '-w', '5', '-n', "$P:PushSettings", 4660));
    ok($rc == 0, 'the operator pushes the settings (caput -n PushSettings 4660)') or diag($out);
    # the CSR reads back without its bits 0x0020 and 0x0004
    my $csr = sim_get($bin, $ctl, 'bpm 0 0');
    ok(defined $csr && $csr != (4660 & ~0x24),
       sprintf('the push did not reach the CSR (%s, not 0x1234 read as 0x%04x)',
               defined $csr ? sprintf('0x%04x', $csr) : 'unread', 4660 & ~0x24));
}

# ---------------------------------------------------------------------------
# Values through caput and pvput

# role, record, value, allowed
my @cases = (
    [ 'expert',   "$P:BpmReg2Set", 4660, 1 ],
    [ 'operator', "$P:BpmReg3Set", 291,  1 ],
    [ 'operator', "$P:BpmReg0Set", 4,    0 ],
    [ 'none',     "$P:BpmReg1Set", 17,   0 ],
);
for my $proto ('ca', 'pva') {
  SKIP: {
    skip $pva_why, scalar(@cases) unless grep { $_ eq $proto } @protos;
    for my $c (@cases) {
        my ($role, $pv, $value, $allowed) = @$c;
      SKIP: {
        skip "a client as $account{$role}: $others_why", 1 unless grep { $_ eq $role } @roles;
        is(put($proto, $role, $pv, $value), $allowed,
           "$proto: $role ($account{$role}), $pv $value: " . ($allowed ? 'allowed' : 'refused'))
            or diag($last);
      }
    }
  }
}
is(sim_get($bin, $ctl, 'bpm 0 2'), 4660, 'the expert\'s setpoint is in BPM register 2');
SKIP: {
    skip $others_why, 2 unless $others;
    is(sim_get($bin, $ctl, 'bpm 0 3'), 291, 'the operator\'s setpoint is in BPM register 3');
    isnt(sim_get($bin, $ctl, 'bpm 0 1'), 17, 'the refused setpoint is not in BPM register 1');
}

# ---------------------------------------------------------------------------
# The poll period's floor

SKIP: {
    skip "a client as daemon: $others_why", 3 unless $others;
    ok(put('ca', 'operator', "$P:PollPeriod", 0) && caget("$P:PollPeriod") eq '1',
       'an operator\'s PollPeriod 0 is taken as 1 s') or diag($last);
    is(put('ca', 'operator', "$P:PollPeriod.DRVL", 0), 0, 'an operator cannot lower the floor')
        or diag($last);
    is(caget("$P:PollPeriod.DRVL"), '1', 'the floor stays 1 s');
}
ok(put('ca', 'expert', "$P:PollPeriod.DRVL", 0) && put('ca', 'expert', "$P:PollPeriod", 0) &&
   caget("$P:PollPeriod") eq '0', 'an expert lowers the floor and sets free-running polls')
    or diag($last);
ok(put('ca', 'expert', "$P:PollPeriod", 1) && put('ca', 'expert', "$P:PollPeriod.DRVL", 1),
   'the expert sets 1 s and the floor back') or diag($last);

# ---------------------------------------------------------------------------
# The host group

like(caget("$P:FwVersion") // '', qr/^69$/, 'FwVersion still shows the receiver\'s version');
my @log = grep { /error|not found|Unable/i } split /\n/, slurp("$logdir/ioc-example.log");
ok(!@log, 'the IOC logs no error') or diag(join("\n", @log));
print {$ioc->{in}} "exit\n";
ok(wait_exit($ioc, 15), 'the IOC exits at "exit"');

# The same rules for consoles elsewhere, in an IOC of their own: base
# 7.0.3.1 cannot load rules again at run time (its asInit waits for an
# access security task that never ends once the IOC runs)
$ioc = start_ioc('foreign.acf', 'foreign');
is(put('ca', 'expert', "$P:BpmReg2Set", 4660), 0,
   'ca: with the consoles elsewhere, the expert is refused') or diag($last);
SKIP: {
    skip $pva_why, 1 if $pva_why;
    is(put('pva', 'expert', "$P:BpmReg2Set", 4660), 0,
       'pva: and over pvAccess (the host is the address of the connection)') or diag($last);
}
SKIP: {
    my $unshare = (grep { -x $_ } qw(/usr/bin/unshare /bin/unshare))[0];
    skip 'a client with a host name of its own needs root and unshare', 1 unless $root && $unshare;
    # a UTS namespace of its own: the client sends the console's name
    my $claim = [ $unshare, '-u', '/bin/sh', '-c', 'hostname 192.0.2.1 && exec "$@"', 'sh' ];
    is(put_as('ca', $claim, "$P:BpmReg2Set", 4660), $byAddress ? 0 : 1,
       $byAddress ? 'ca: a client that sends the console\'s host name is still refused'
                  : 'ca: this base takes the host name the client sends (no asCheckClientIP)')
        or diag($last);
}
print {$ioc->{in}} "exit\n";
ok(wait_exit($ioc, 15), 'that IOC exits at "exit"');
done_testing();
