#!/usr/bin/env perl
# The sandbox of iocBoot/iocCavRcvr/cavRcvrIoc.service as systemd rates it:
# "systemd-analyze security --offline=true" must give an exposure of 4.0 or
# less (lower is better). Steps aside where the tool, or its --offline
# option (systemd 250), is missing.
use strict;
use warnings;

use Test::More;
use lib '@TOP@/test/common';
use CavRcvrProcs;

my $top  = '@TOP@';
my $unit = "$top/iocBoot/iocCavRcvr/cavRcvrIoc.service";
my ($tool) = grep { -x "$_/systemd-analyze" } split /:/, "$ENV{PATH}:/usr/bin:/bin";
plan skip_all => 'systemd-analyze is not installed' unless $tool;

# the tool takes a unit by its file name, from the folder it is in
chdir "$top/iocBoot/iocCavRcvr" or die "chdir: $!";
my ($out, $rc) = run_out('/bin/sh', '-c',
    "'$tool/systemd-analyze' security --offline=true --no-pager cavRcvrIoc.service 2>&1");
plan skip_all => 'this systemd-analyze has no --offline option'
    if ($out // '') =~ /unrecognized option|Unknown option/;

my ($level) = ($out // '') =~ /Overall exposure level for \S+:\s*([\d.]+)/;
ok(defined $level, 'systemd-analyze rates the unit') or diag($out);
ok(defined $level && $level <= 4.0, "exposure level " . ($level // 'none') . ' is 4.0 or better')
    or diag($out);
for my $setting (qw(NoNewPrivileges ProtectSystem ProtectHome PrivateTmp
                    RestrictAddressFamilies CapabilityBoundingSet UMask)) {
    like(slurp($unit), qr/^\Q$setting\E=/m, "the unit sets $setting");
}
done_testing();
