// Formatting and exact-decimal throughput, each as a ratio to a plain baseline
// measured in the same run (snprintf for texts, long double for sums).
#include "format/decimal.h"
#include "bench_util.h"
#include "format/model_formatters.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

using zorv::Decimal;
using zorv::ModelFormatters;

using namespace zorv::bench;

namespace {

// Prints the measured time, the baseline time and their ratio, so a ratio above 1 means slower
// than the plain baseline; for example 0.30 s against 0.10 s prints ratio 3.0.
void report(const char* what, double measured, double baseline)
{
    std::printf("%-36s %8.3f s  baseline %8.3f s  ratio %7.1f\n", what, measured, baseline, measured / baseline);
}

} // namespace

int main(int argc, char** argv)
{
    // Defaults to one million values per loop; the first argument replaces it.
    const int n = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    ModelFormatters::setLocaleForTesting(std::string("de_DE"));
    ModelFormatters::setTimeZoneForTesting(std::string("Europe/Berlin"));

    std::vector<double> hours(static_cast<std::size_t>(n));
    std::vector<Decimal> amounts(static_cast<std::size_t>(n));
    std::vector<long double> plainAmounts(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Hours repeat every 1000 values in steps of a sixteenth, e.g. i = 17 gives 1.0625 and i =
        // 1017 gives the same.
        hours[static_cast<std::size_t>(i)] = (i % 1000) / 16.0;
        // The 64-bit product keeps i * 7919 from overflowing int once i passes about 271,000;
        // cents fall in -250,000 to 749,999, e.g. i = 1 gives 7919 - 250,000 = -242,081.
        const std::int64_t cents = (i * 7919LL) % 1'000'000 - 250'000;
        amounts[static_cast<std::size_t>(i)] = Decimal::fromParts(cents, -2);
        plainAmounts[static_cast<std::size_t>(i)] = static_cast<long double>(cents) / 100.0L;
    }
    // Collects the output lengths, and is printed at the end, so the formatting loops' results are
    // used.
    std::size_t sink = 0;
    char buf[64];

    const double hm = seconds([&] {
        for (double h : hours)
            sink += ModelFormatters::hoursForDisplay(h, false).size();
    });
    const double hmBase = seconds([&] {
        for (double h : hours) {
            // The baseline rounds to whole minutes before splitting: 1.0625 h is 63.75 min,
            // rounded to 64, printed "1:04".
            const long long total = std::llround(h * 60);
            sink += static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60));
        }
    });
    report("hours as h:mm", hm, hmBase);

    const double hd = seconds([&] {
        for (double h : hours)
            sink += ModelFormatters::hoursForDisplay(h, true).size();
    });
    const double hdBase = seconds([&] {
        for (double h : hours)
            sink += static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.3f", h));
    });
    report("hours as decimals", hd, hdBase);

    const std::optional<std::string> symbol("CHF");
    const double am = seconds([&] {
        for (const Decimal& a : amounts)
            sink += ModelFormatters::amountForDisplay(a, symbol).size();
    });
    const double amBase = seconds([&] {
        for (long double a : plainAmounts)
            sink += static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.2Lf CHF", a));
    });
    report("amounts", am, amBase);

    Decimal sum;
    const double ds = seconds([&] {
        for (const Decimal& a : amounts)
            sum += a;
    });
    long double plainSum = 0;
    const double dsBase = seconds([&] {
        for (long double a : plainAmounts)
            plainSum += a;
    });
    report("decimal sum", ds, dsBase);

    const Decimal rate = *Decimal::fromString("19.6");
    Decimal tax;
    const double dm = seconds([&] {
        for (const Decimal& a : amounts)
            tax += a * rate / Decimal(100);
    });
    long double plainTax = 0;
    const double dmBase = seconds([&] {
        for (long double a : plainAmounts)
            plainTax += a * 19.6L / 100.0L;
    });
    report("decimal a * rate / 100, summed", dm, dmBase);

    // Printing the sums and the tax rounded to two places keeps the results in use and lets the
    // exact and plain totals be compared.
    std::printf("(checks: %zu %s %.2Lf %s %.2Lf)\n", sink, sum.toString().c_str(), plainSum, tax.rounded(2).toString().c_str(),
                plainTax);
    return 0;
}
