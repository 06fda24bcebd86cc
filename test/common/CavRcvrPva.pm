# pvAccess clients for the tests and benchmarks that talk to the example
# IOC: base's pvget/pvput/pvmonitor, or pvxs's pvxget/pvxput/pvxmonitor when
# the IOC serves through pvxs's QSRV2. Both print a structure in their own
# way (base: JSON with -M json, JSON5 from 7.0.6.1 on; pvxs: one
# "path type = value" line per field); here each becomes a flat hash of
# dotted paths ("cycle.value", "online.value.index") to values.
package CavRcvrPva;
use strict;
use warnings;

use Exporter 'import';
use CavRcvrProcs;

our @EXPORT = qw(pva_clients pva_fields pva_put pva_monitor pva_updates pva_update_count
                 group_put_checked);

my %tool;    # get, put, monitor: the programs of the chosen family
my $pvx = 0;

# Chooses the clients: pvxs's in $pvxs/bin/$arch when they are there, else
# base's. Returns a description, or undef when neither family is complete.
sub pva_clients {
    my ($basebin, $pvxs, $arch) = @_;
    my $pvxbin = defined $pvxs && $pvxs !~ /^@/ ? "$pvxs/bin/$arch" : '';
    if ($pvxbin && !grep { !-x "$pvxbin/$_" } qw(pvxget pvxput pvxmonitor)) {
        %tool = (get => "$pvxbin/pvxget", put => "$pvxbin/pvxput", monitor => "$pvxbin/pvxmonitor");
        $pvx = 1;
        return "pvxs's pvxget, pvxput, pvxmonitor";
    }
    return undef if grep { !-x "$basebin/$_" } qw(pvget pvput pvmonitor);
    %tool = (get => "$basebin/pvget", put => "$basebin/pvput", monitor => "$basebin/pvmonitor");
    $pvx = 0;
    return "base's pvget, pvput, pvmonitor";
}

# Whether the IOC's pvAccess server checks access security on a put through
# a group PV: QSRV2 does, base's QSRV does from 7.0.8 on (that of 7.0.3.1
# writes an atomic group's fields without asking).
sub group_put_checked {
    my ($base, $qsrv2) = @_;
    return 1 if $qsrv2;
    open(my $fh, '<', "$base/configure/CONFIG_BASE_VERSION") or return 0;
    my %v;
    while (<$fh>) { $v{$1} = $2 if /^\s*EPICS_(VERSION|REVISION|MODIFICATION)\s*=\s*(\d+)/; }
    return 0 unless defined $v{MODIFICATION};
    return ($v{VERSION} * 100 + $v{REVISION}) * 100 + $v{MODIFICATION} >= 70008;
}

# A JSON or JSON5 value (base's -M json) at pos($$s), which it moves past.
sub json_value {
    my ($s) = @_;
    $$s =~ /\G\s*/gc;
    if ($$s =~ /\G\{/gc) {
        my %h;
        while (1) {
            $$s =~ /\G[\s,]*/gc;
            last if $$s =~ /\G\}/gc;
            my $k;
            if ($$s =~ /\G"((?:[^"\\]|\\.)*)"/gc) { $k = $1; }
            elsif ($$s =~ /\G([\w\$]+)/gc) { $k = $1; }
            else { return undef; }
            $$s =~ /\G\s*:/gc or return undef;
            $h{$k} = json_value($s);
        }
        return \%h;
    }
    if ($$s =~ /\G\[/gc) {
        my @a;
        while (1) {
            $$s =~ /\G[\s,]*/gc;
            last if $$s =~ /\G\]/gc;
            push @a, json_value($s);
        }
        return \@a;
    }
    return $1 if $$s =~ /\G"((?:[^"\\]|\\.)*)"/gc;
    return $1 if $$s =~ /\G([-+\w.]+)/gc;
    return undef;
}

sub flatten {
    my ($v, $path, $out) = @_;
    if (ref $v eq 'HASH') {
        flatten($v->{$_}, $path eq '' ? $_ : "$path.$_", $out) for keys %$v;
    } else {
        $out->{$path} = ref $v eq 'ARRAY' ? join(',', map { $_ // '' } @$v) : $v;
    }
}

# The updates of one PV in what a client printed: a list of flat hashes.
sub pva_updates {
    my ($text, $pv) = @_;
    my @u;
    my $ours = 0;    # pvxs: in an update of this PV (one client may watch several)
    for my $line (split /\n/, $text) {
        if ($pvx) {
            # pvxmonitor prints what changed: an update is the last one
            # with those fields changed
            if ($line =~ /^\S/) {
                $ours = $line eq $pv;
                push @u, { @u ? %{$u[-1]} : () } if $ours;
                next;
            }
            next unless $ours && $line =~ /^\s+(\S+)\s+\S+(?:\[\])?\s*=\s*(.*)$/;
            my ($k, $v) = ($1, $2);
            $v =~ s/^"(.*)"$/$1/;
            $u[-1]{$k} = $v;
        } else {
            next unless $line =~ /^\Q$pv\E\s+(\{.*)$/;
            my $s = $1;
            pos($s) = 0;
            my %h;
            flatten(json_value(\$s), '', \%h);
            push @u, \%h;
        }
    }
    return @u;
}

# How many updates of a PV a client printed, without reading them
sub pva_update_count {
    my ($text, $pv) = @_;
    my $n = () = $text =~ /^\Q$pv\E(?: \{|$)/mg;
    return $n;
}

# The fields of a PV as one flat hash (undef when the get failed); with
# @fields, only those (a pvRequest field list).
sub pva_fields {
    my ($pv, @fields) = @_;
    my @req = @fields ? ('-r', 'field(' . join(',', @fields) . ')') : ();
    my ($out, $rc) = run_out($tool{get}, '-w', '3', ($pvx ? () : ('-M', 'json')), @req, $pv);
    return undef if $rc != 0 || !defined $out;
    my @u = pva_updates($out, $pv);
    return $u[0];
}

# A put of one value ("4321") or of fields ("bpm.set1.value=17"): the
# client's output (stdout and stderr) and its exit status.
sub pva_put {
    my ($prefix, $pv, @args) = @_;
    my @cmd = (@$prefix, $tool{put}, '-w', '5', $pv, @args);
    return run_out('/bin/sh', '-c', join(' ', map { "'$_'" } @cmd) . ' 2>&1');
}

# A monitor of the fields of a PV (or of several, [names]), its output in $log.
sub pva_monitor {
    my ($name, $log, $pv, @fields) = @_;
    my @req = @fields ? ('-r', 'field(' . join(',', @fields) . ')') : ();
    # pvxmonitor leaves its output in the stdio buffer when it is a file:
    # line-buffered, each update is there when it is printed
    my @line = $pvx && -x '/usr/bin/stdbuf' ? ('/usr/bin/stdbuf', '-oL') : ();
    return spawn(name => $name, log => $log,
                 cmd => [@line, $tool{monitor}, ($pvx ? () : ('-M', 'json')), @req,
                         ref $pv ? @$pv : $pv]);
}

1;
