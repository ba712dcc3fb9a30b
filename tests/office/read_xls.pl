#!/usr/bin/perl
# Prints what Spreadsheet::ParseExcel reads from a workbook, one tab-separated line per item:
#   S <sheet name>
#   W <column> <width in pixels of a 7-pixel character, as the reader converts it>
#   C <row> <column> <Text|Numeric|Date> <value> <number format> <font> <height pt> <bold 0/1> <colour>
use strict;
use warnings;
use Spreadsheet::ParseExcel;

binmode STDOUT, ':encoding(UTF-8)';
my $parser = Spreadsheet::ParseExcel->new;
my $book = $parser->parse($ARGV[0]) or die 'parse: ' . $parser->error . "\n";
for my $sheet ($book->worksheets) {
    print "S\t", $sheet->get_name, "\n";
    my $widths = $sheet->get_col_widths || [];
    for my $c (0 .. $#$widths) {
        next unless defined $widths->[$c];
        my $w = $widths->[$c];
        printf "W\t%d\t%d\n", $c, int(($w <= 1 ? $w * 12 : $w * 7 + 5) + 0.5);
    }
    my ($r0, $r1) = $sheet->row_range;
    my ($c0, $c1) = $sheet->col_range;
    for my $r ($r0 .. $r1) {
        for my $c ($c0 .. $c1) {
            my $cell = $sheet->get_cell($r, $c) or next;
            my $fmt = $cell->get_format;
            my $font = $fmt->{Font};
            # Texts come back decoded only through value(); numbers unformatted.
            my $value = $cell->type eq 'Text' ? $cell->value : $cell->unformatted;
            $value =~ s/\n/\\n/g;
            print join("\t", 'C', $r, $c, $cell->type, $value, $book->{FormatStr}{$fmt->{FmtIdx}} // '',
                       $font->{Name}, $font->{Height}, $font->{Bold} ? 1 : 0, $font->{Color}), "\n";
        }
    }
}
