/*
 * Renders a report of entries as a US Letter PDF through Qt, then may rewrite its font references.
 * pdfReportBytes first plans the detail table: planDetails takes column shares from
 * pdfDetailColumnWidths, builds every cell's text and the running totals through cellText, and
 * sizes the columns with fitColumns, going to landscape and smaller text when they do not fit
 * upright. The page orientation is set from that plan before the painter begins. Report then draws
 * the summary, the detail table or an empty page, and the attachments, sharing one position, page
 * count and row parity across them. Afterwards pdfFontFixUpIsSafe decides whether fixPdfFonts may
 * remove subset tags and embedded font references from the bytes.
 */
#include "reports/pdf_export.h"

#include "format/model_formatters.h"
#include "services/derived_lookups.h"
#include "services/derived_values.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstring>

namespace zorv::reports {

namespace {

// In points, since the writer's resolution is 72 per inch. The widths and bottoms below follow
// from Letter's 612 by 792 points less these margins: upright, 612 − 2 × 72 = 468 wide with text
// ending at 792 − 72 = 720; on its side, 648 wide ending at 540.
constexpr double Left = 72, Top = 72, RowHeight = 20;
// The page's text width and the bottom of its text, upright and on its side (US Letter).
constexpr double PortraitWidth = 468, PortraitBottom = 720, LandscapeWidth = 648, LandscapeBottom = 540;
// Detail tables that cannot hold their columns at the full size shrink their text down to this.
constexpr double FullTableFont = 10, SmallestTableFont = 4;
// Inside each table cell on both sides, so that right-aligned neighbours never touch.
constexpr double CellPadding = 2;
// The most a wrapped description may take in a row.
constexpr double DescriptionMaxHeight = 60;

// Alignment flags: 4 centres horizontally, else 2 aligns right; 8 centres vertically, else 16
// aligns to the bottom.
enum : int { AlignLeftTop = 0, AlignRight = 2, AlignHCentre = 4, AlignVCentre = 8, AlignBottom = 16 };

// The title colour is used only by drawTitle, the shade for alternate rows, the rule under header
// rows and the dash for the line under each row.
const QColor TitleColour(81, 161, 185);
const QColor TextColour(81, 81, 81);
const QColor ShadeColour(237, 237, 237);
const QColor RuleColour(183, 181, 169);
const QColor DashColour(178, 175, 161);

// A detail column: its export column number, its share of the page before pdfDetailColumnWidths
// scales the shares, whether it is right-aligned (which also makes fitColumns treat it as a short
// column), and its string-table key, or null for the mileage column, which is labelled by the
// mileage unit.
struct PdfColumn {
    int number;
    double width;
    bool right;
    const char* header;
};

// The detail table's columns in left-to-right order; each of the 19 export columns appears once.
// The shares add up to 2.26, and pdfDetailColumnWidths scales those that stay shown so that they
// add up to 0.98.
const PdfColumn Columns[] = {
    {ColDate, 0.12, false, "Date"},         {ColClient, 0.2, false, "Client"},
    {ColCourse, 0.2, false, "Course"},      {ColCourseCode, 0.1, false, "Code"},
    {ColTask, 0.2, false, "Task"},          {ColTaskCode, 0.1, false, "Code"},
    {ColDescription, 0.3, false, "Description"}, {ColTags, 0.2, false, "Tags"},
    {ColBillable, 0.07, true, "Billable"},  {ColMileage, 0.07, true, nullptr},
    {ColStartMileage, 0.07, true, "Start [ODOMETER]"}, {ColEndMileage, 0.07, true, "End"},
    {ColPreTax, 0.11, true, "Pre-tax"},     {ColTaxRate, 0.07, true, "Tax"},
    {ColStartTime, 0.07, true, "Start [TIME]"}, {ColEndTime, 0.07, true, "End"},
    {ColValue, 0.1, true, "Value"},         {ColHoursCost, 0.07, true, "Cost"},
    {ColIncome, 0.07, true, "Income"},
};

// Upper-cased through QString so that letters outside ASCII change too.
std::string upper(const std::string& s) { return QString::fromStdString(s).toUpper().toStdString(); }

// A bracketed key that the string table does not translate shows its first word.
std::string headerText(const char* key)
{
    // localized returns the key itself when it has no translation; an untranslated "Start [TIME]"
    // is then shown as "Start".
    const std::string text = localized(key);
    if (text != key)
        return text;
    const std::string s(key);
    const auto bracket = s.find(" [");
    return bracket == std::string::npos ? s : s.substr(0, bracket);
}

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

// Nothing for a non-billable entry, an entry without a project, a project without variable income
// data, or an income whose type is not 0. Otherwise the amount per unit times the hours, each
// taken as 0 when missing: 50 per unit for 1.5 hours gives 75.
std::optional<Decimal> hourlyIncome(const RecordPtr& e, LinkedRecords& links)
{
    if (e->boolValue("nonBillable"))
        return std::nullopt;
    RecordPtr project = links.link(e, "relatedProject");
    if (!project || !derived::isVariableIncomeDataConfiguredForProject(project))
        return std::nullopt;
    auto income = derived::variableIncomeForDateUTC(project, e->doubleValue("dateUTC"));
    if (!income || income->variableIncomeType != 0)
        return std::nullopt;
    return income->amountPerUnit.value_or(Decimal()) * Decimal::fromDouble(e->real("hours").value_or(0));
}

// The hourly cost rate for the entry's date times its hours, with missing hours taken as 0.
Decimal hoursCost(const RecordPtr& e)
{
    return derived::amountPerHourValueForDateUTC(e->doubleValue("dateUTC")) *
           Decimal::fromDouble(e->real("hours").value_or(0));
}

// False for a missing, NaN, zero or negative value, so a total line leaves out sums that came to
// nothing.
bool positive(const std::optional<Decimal>& v) { return v && !v->isNaN() && *v > Decimal(); }

// Sums of what the detail table showed.
struct Totals {
    // Mileage quantity, pre-tax and expense amounts, time cost and income as decimals; hours as a
    // double.
    Decimal quantity, preTax, expenses, cost, income;
    double hours = 0;
};

// The text of one detail cell, and as a side effect the cell's value added into totals, so each
// cell must be asked for once. Entries are time entries, expenses (mileage when expenseType is 1),
// log events or fixed incomes; a column that does not apply to the entry's kind gives empty text
// and adds nothing.
std::string cellText(int column, const RecordPtr& e, Totals& totals, LinkedRecords& links)
{
    const std::string& kind = e->entityName();
    const bool time = kind == "TimeEntry";
    const bool expense = kind == "Expense";
    const bool mileage = expense && e->intValue("expenseType") == 1;
    switch (column) {
    case ColDate: {
        auto d = e->real("dateUTC");
        return d ? ModelFormatters::shortDateForDisplay(*d) : std::string();
    }
    // The client is linked from the project, not from the entry, so it takes two links.
    case ColClient: return links.text(links.link(e, "relatedProject"), "relatedClient");
    case ColCourse: return links.text(e, "relatedProject");
    case ColCourseCode: return links.text(e, "relatedProject", "code");
    case ColTask: return links.text(e, "relatedTask");
    case ColTaskCode: return links.text(e, "relatedTask", "code");
    // Read only when the entry's entity has a description field, so other kinds show an empty
    // cell.
    case ColDescription: return e->entity().hasField("desc") ? text(e->string("desc")) : std::string();
    case ColTags: return time || expense || kind == "LogEvent" ? links.tagNames(e) : std::string();
    case ColBillable:
        if (!time && !expense)
            return {};
        // A cross for a non-billable entry, a tick otherwise.
        return e->boolValue("nonBillable") ? "\u2717" : "\u2713";
    case ColMileage:
        if (!mileage)
            return {};
        // Only a present, non-NaN quantity is counted; the shown text comes from the derived
        // formatter either way.
        if (auto q = e->decimal("quantity"); q && !q->isNaN())
            totals.quantity += *q;
        return text(derived::quantityForDisplay(e));
    case ColStartMileage: return mileage ? text(derived::startValueMileageForDisplay(e)) : std::string();
    case ColEndMileage: return mileage ? text(derived::endValueMileageForDisplay(e)) : std::string();
    case ColPreTax:
        if (!expense)
            return {};
        if (auto p = derived::preTaxAmount(e); p && !p->isNaN())
            totals.preTax += *p;
        return text(derived::preTaxAmountForDisplay(e));
    case ColTaxRate: return expense ? text(derived::taxRateForDisplay(e)) : std::string();
    case ColStartTime: return time ? text(derived::startTimeForDisplay(e)) : std::string();
    case ColEndTime: return time ? text(derived::endTimeForDisplay(e)) : std::string();
    // Hours for a time entry, the amount for an expense; an expense amount that is missing, zero
    // or NaN is neither shown nor counted.
    case ColValue:
        if (time) {
            totals.hours += e->real("hours").value_or(0);
            return text(derived::hoursForDisplay(e));
        }
        if (expense) {
            auto amount = e->decimal("amount");
            if (amount && !amount->isZero() && !amount->isNaN()) {
                totals.expenses += *amount;
                return ModelFormatters::amountForDisplay(amount);
            }
        }
        return {};
    // The cost is counted for every time entry, including zero costs.
    case ColHoursCost: {
        if (!time)
            return {};
        const Decimal cost = hoursCost(e);
        totals.cost += cost;
        return ModelFormatters::amountForDisplay(cost);
    }
    case ColIncome: {
        // A fixed income's amount is counted when not NaN; a missing amount is still passed to the
        // formatter.
        if (kind == "FixedIncome") {
            auto amount = e->decimal("amount");
            if (amount && !amount->isNaN())
                totals.income += *amount;
            return ModelFormatters::amountForDisplay(amount);
        }
        if (!time)
            return {};
        auto income = hourlyIncome(e, links);
        if (!income)
            return {};
        totals.income += *income;
        return ModelFormatters::amountForDisplay(income);
    }
    default: return {};
    }
}

// Helvetica is one of the standard PDF fonts, which is what lets pdfFontFixUpIsSafe accept the
// finished file.
QFont reportFont(double size, bool bold = false)
{
    QFont font("Helvetica");
    font.setPointSizeF(size);
    font.setBold(bold);
    return font;
}

// Dates and figures are never cut short; text columns keep at least this many average characters
// of what they show.
constexpr double TextColumnCharacters = 10;

// The detail table worked out before the first page: its columns and their widths in points, the
// rows' texts, the page's orientation and the table's font size.
struct DetailPlan {
    // Export column numbers of the shown columns in Columns order; labels, widths, right and each
    // row's cells run parallel to it.
    std::vector<int> numbers;
    std::vector<std::string> labels;
    std::vector<double> widths;
    std::vector<bool> right;
    std::vector<std::vector<std::string>> rows;
    std::vector<QString> widest; // by column, at the full size
    Totals totals;
    bool landscape = false;
    double fontSize = FullTableFont;
};

// Right-aligned figures and the date never give up width to fit the page.
bool isShortColumn(int number, bool right) { return right || number == ColDate; }

// Widths at a font size: a date or figure column as wide as its header and its widest value, a text
// column as its header and up to TextColumnCharacters of its values. The room left goes to the text
// columns, first up to their widest values, then by their shares of the page; without text columns,
// to every column by its share. False when the columns need more than the room.
bool fitColumns(DetailPlan& plan, const std::vector<double>& shares, double room, double size, QPaintDevice* device)
{
    // After the least widths, the room left goes out in even rounds to columns still short of
    // their wanted width. With room 458.64 and least widths summing to 400, two columns wanting 10
    // and 80 more get 29.32 each; the first takes 10, the second 29.32, and the next round gives
    // the second the last 19.32.
    const QFontMetricsF fm(reportFont(size), device), boldMetrics(reportFont(size, true), device);
    const size_t n = plan.numbers.size();
    std::vector<double> least(n), wanted(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // A little slack keeps rounding in the writer from eliding a text that fits exactly.
        const double widest =
            (plan.widest[i].isEmpty() ? 0 : fm.horizontalAdvance(plan.widest[i])) + 2 * CellPadding + 0.5;
        const double header = boldMetrics.horizontalAdvance(QString::fromStdString(plan.labels[i])) + 2 * CellPadding + 0.5;
        if (isShortColumn(plan.numbers[i], plan.right[i])) {
            least[i] = wanted[i] = std::max(header, widest);
        } else {
            // A text column needs at least its header, and at most ten average characters of its
            // widest value: with a 5-point average that is 54 points, even when the widest value
            // needs 120.
            least[i] = std::max(header, std::min(widest, TextColumnCharacters * fm.averageCharWidth() + 2 * CellPadding));
            wanted[i] = std::max(least[i], widest);
        }
        sum += least[i];
    }
    // Set before the size check, so a plan that never fits still keeps every column at its least
    // width.
    plan.widths = least;
    if (sum > room)
        return false;
    // Shared out evenly, so that short names are whole before a long description takes the rest.
    double left = room - sum;
    std::vector<size_t> growing;
    for (size_t i = 0; i < n; ++i)
        if (wanted[i] > least[i])
            growing.push_back(i);
    // The 0.01 tolerance stops rounds that would hand out only rounding error.
    while (left > 0.01 && !growing.empty()) {
        const double share = left / growing.size();
        std::vector<size_t> still;
        for (size_t i : growing) {
            const double give = std::min(share, wanted[i] - plan.widths[i]);
            plan.widths[i] += give;
            left -= give;
            if (plan.widths[i] < wanted[i] - 0.01)
                still.push_back(i);
        }
        growing.swap(still);
    }
    double textShares = 0, allShares = 0;
    for (size_t i = 0; i < n; ++i) {
        allShares += shares[i];
        if (!isShortColumn(plan.numbers[i], plan.right[i]))
            textShares += shares[i];
    }
    // Whatever is left once every column has its wanted width is split by share among the text
    // columns, or among all columns when none is a text column.
    for (size_t i = 0; i < n && left > 0; ++i) {
        const bool text = !isShortColumn(plan.numbers[i], plan.right[i]);
        if (textShares > 0 && text)
            plan.widths[i] += left * shares[i] / textShares;
        else if (textShares <= 0 && allShares > 0)
            plan.widths[i] += left * shares[i] / allShares;
    }
    return true;
}

// Upright at the full size when the columns fit, else on its side, shrinking the text until they do.
DetailPlan planDetails(const std::vector<RecordPtr>& entries, const ExportOptions& options,
                       const PdfReportContext& context, bool withRows, QPaintDevice* device)
{
    DetailPlan plan;
    // Columns whose share is zero are left out of the plan entirely.
    const auto shares = pdfDetailColumnWidths(options, context.entityName, derived::isCostDataConfigured());
    std::vector<double> columnShares;
    for (const PdfColumn& c : Columns) {
        if (shares[c.number] <= 0)
            continue;
        plan.numbers.push_back(c.number);
        // The mileage column, which has no header key, is labelled with the user's mileage unit.
        plan.labels.push_back(upper(c.header ? headerText(c.header) : ModelFormatters::displaySettings().mileageUnit));
        plan.right.push_back(c.right);
        columnShares.push_back(shares[c.number]);
    }
    // Without rows, as when details are off or there are no entries, widths come from the headers
    // alone.
    if (withRows) {
        LinkedRecords links;
        // Tag names are read ahead only when the tags column is shown.
        if (std::find(plan.numbers.begin(), plan.numbers.end(), int(ColTags)) != plan.numbers.end())
            links.readTagNames(entries);
        plan.rows.reserve(entries.size());
        for (const RecordPtr& e : entries) {
            std::vector<std::string> cells;
            cells.reserve(plan.numbers.size());
            for (int number : plan.numbers)
                cells.push_back(cellText(number, e, plan.totals, links));
            plan.rows.push_back(std::move(cells));
        }
    }
    // The widest text of each column, measured once; the other sizes measure only these.
    const QFontMetricsF fm(reportFont(FullTableFont), device);
    // The string chosen here is the one fitColumns measures again at each smaller font size.
    plan.widest.assign(plan.numbers.size(), QString());
    std::vector<double> widest(plan.numbers.size(), 0);
    for (const auto& row : plan.rows)
        for (size_t i = 0; i < row.size(); ++i)
            if (!row[i].empty()) {
                QString text = QString::fromStdString(row[i]);
                const double w = fm.horizontalAdvance(text);
                if (w > widest[i]) {
                    widest[i] = w;
                    plan.widest[i] = std::move(text);
                }
            }
    // 0.98 of the text width matches the shares' sum; the table starts 0.01 of the width in from
    // the margin, at CellX.
    if (fitColumns(plan, columnShares, 0.98 * PortraitWidth, FullTableFont, device))
        return plan;
    plan.landscape = true;
    // Tries 13 sizes on its side, from 10 down to 4 points in half-point steps.
    for (double size = FullTableFont; size >= SmallestTableFont; size -= 0.5) {
        plan.fontSize = size;
        if (fitColumns(plan, columnShares, 0.98 * LandscapeWidth, size, device))
            return plan;
    }
    // Past the smallest size every column keeps its least width, and the table runs past the margin.
    return plan;
}

// Draws the report on a painter already begun on the writer. It refers to the caller's title,
// entries, stats, options and context, which must outlive it, and owns the plan; the vertical
// position, page count and row parity are carried from one section to the next.
class Report {
public:
    Report(QPdfWriter& writer, QPainter& painter, const std::string& title, const std::vector<RecordPtr>& entries,
           const ExportStats& stats, const ExportOptions& options, const PdfReportContext& context, DetailPlan plan)
        : writer_(writer), painter_(painter), title_(title), entries_(entries), stats_(stats), options_(options),
          context_(context), plan_(std::move(plan))
    {
        // The page geometry follows the plan, which must agree with the orientation already set on
        // the writer.
        Width = plan_.landscape ? LandscapeWidth : PortraitWidth;
        Bottom = plan_.landscape ? LandscapeBottom : PortraitBottom;
        CellX = Left + 0.01 * Width;
        regular_ = reportFont(10);
        bold_ = reportFont(10, true);
        tableRegular_ = reportFont(plan_.fontSize);
        tableBold_ = reportFont(plan_.fontSize, true);
        titleFont_ = bold_;
        titleFont_.setPointSizeF(28);
        header_ = options.headerText.value_or("");
        footer_ = options.footerText.value_or("");
        // Header and footer heights are measured word-wrapped across the page width, at most 200
        // points.
        headerHeight_ = measure(header_, bold_, QSizeF(Width, 200), true).height();
        footerHeight_ = measure(footer_, bold_, QSizeF(Width, 200), true).height();
    }

    // Rows end here so that they stay clear of the footer text (and of the page number band).
    double contentBottom() const { return footer_.empty() ? Bottom : std::min(Bottom, Bottom + 10 - footerHeight_ - 4); }

    // The summary comes first and opens the first page; attachments are drawn only after a detail
    // table.
    void draw()
    {
        if (!entries_.empty() && !stats_.statKeys.empty())
            summary();
        if (entries_.empty())
            emptyReport();
        else if (options_.includeDetails) {
            details();
            if (options_.includeAttachments)
                attachments();
        }
    }

private:
    // Empty text measures as an empty size. Wrapped text gets the bounding box of its word-wrapped
    // lines; unwrapped text is elided with an ellipsis to the width. Both are capped at the
    // maximum size, and shown receives the text that will actually be drawn.
    QSizeF measure(const std::string& s, const QFont& font, QSizeF max, bool wrap, QString* shown = nullptr) const
    {
        if (s.empty())
            return {};
        QString t = QString::fromStdString(s);
        QFontMetricsF fm(font, painter_.device());
        QSizeF size;
        if (wrap) {
            const QRectF r = fm.boundingRect(QRectF(0, 0, max.width(), max.height()),
                                             Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, t);
            size = QSizeF(std::min(r.width(), max.width()), std::min(r.height(), max.height()));
        } else {
            t = fm.elidedText(t, Qt::ElideRight, max.width());
            size = QSizeF(std::min(fm.horizontalAdvance(t), max.width()), std::min(fm.height(), max.height()));
        }
        if (shown)
            *shown = t;
        return size;
    }

    QSizeF drawText(const std::string& s, const QFont& font, const QRectF& rect, int flags, bool wrap = false,
                    const QColor& colour = TextColour)
    {
        QString shown;
        const QSizeF size = measure(s, font, rect.size(), wrap, &shown);
        // An empty size, from empty text or a zero width or height, draws nothing.
        if (size.isEmpty())
            return size;
        // Alignment is worked out here from the measured size, and the text is then drawn top-left
        // in a rectangle half a point wider so that the writer does not wrap or elide it again.
        double x = rect.x(), y = rect.y();
        if (flags & AlignHCentre)
            x += (rect.width() - size.width()) / 2;
        else if (flags & AlignRight)
            x += rect.width() - size.width();
        if (flags & AlignVCentre)
            y += (rect.height() - size.height()) / 2;
        else if (flags & AlignBottom)
            y += rect.height() - size.height();
        painter_.setFont(font);
        painter_.setPen(colour);
        painter_.drawText(QRectF(x, y, size.width() + 0.5, size.height()),
                          (wrap ? Qt::TextWordWrap : 0) | Qt::AlignLeft | Qt::AlignTop, shown);
        return size;
    }

    // The writer already has its first page open, so only later calls start a new one.
    void startPage()
    {
        if (page_ > 0)
            writer_.newPage();
        ++page_;
        // The first "%d" of the localised label becomes the page number.
        std::string number = localized("Page %d");
        if (auto at = number.find("%d"); at != std::string::npos)
            number.replace(at, 2, std::to_string(page_));
        // The number is centred in the 72-point band below Bottom. The footer ends 10 points into
        // that band; with a 30-point footer its top is at 700, and contentBottom stops rows at 720
        // + 10 − 30 − 4 = 696.
        drawText(number, regular_, QRectF(Left, Bottom, Width, 72), AlignHCentre | AlignVCentre);
        if (!footer_.empty())
            drawText(footer_, bold_, QRectF(Left, Bottom - footerHeight_ + 10, Width, footerHeight_), AlignLeftTop,
                     true);
    }

    // The header text at y; returns where the content starts below it.
    double headerAt(double y)
    {
        // Leaves a 20-point gap below the header text.
        if (header_.empty())
            return y;
        drawText(header_, bold_, QRectF(Left, y, Width, headerHeight_), AlignLeftTop, true);
        return y + headerHeight_ + 20;
    }

    void drawTitle(const std::string& s, int flags)
    {
        // One line, upper-cased and elided to the page width, in the 50 points below Top.
        drawText(upper(s), titleFont_, QRectF(Left, Top, Width, 50), flags, false, TitleColour);
    }

    // Widths in points.
    void headerRow(const std::vector<std::string>& labels, const std::vector<double>& widths,
                   const std::vector<bool>& right, double y, const QFont& font)
    {
        // Starts at CellX; a column of zero width is skipped without moving along.
        double x = CellX;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (widths[i] <= 0)
                continue;
            drawText(labels[i], font, QRectF(x + CellPadding, y, widths[i] - 2 * CellPadding, RowHeight),
                     right[i] ? AlignRight | AlignVCentre : AlignVCentre);
            x += widths[i];
        }
    }

    // A 2-point bar along the bottom of the row that starts at y.
    void rule(double y, double width) { painter_.fillRect(QRectF(Left, y + RowHeight - 2, width, 2), RuleColour); }

    // The shade stops one point short of the row's bottom, where the one-point dashed line is
    // drawn.
    void rowBackground(double y, double height, double width, bool shaded)
    {
        if (shaded)
            painter_.fillRect(QRectF(Left, y, width, height - 1), ShadeColour);
        QPen pen(DashColour);
        pen.setWidthF(1);
        pen.setDashPattern({2.5, 2.5});
        pen.setCapStyle(Qt::FlatCap);
        painter_.setPen(pen);
        painter_.drawLine(QPointF(Left, y + height - 0.5), QPointF(Left + width, y + height - 0.5));
    }

    // One row per stat key, with a label column of 0.4 of the page and a 0.15 column for each kind
    // of figure present; income is shown also when financials are included. With time and expenses
    // only, the widths add to 0.7 and the table is 0.72 × 468 = 336.96 points wide upright.
    void summary()
    {
        std::vector<std::string> labels{upper(stats_.statLabel)};
        std::vector<double> widths{0.4};
        std::vector<bool> right{false};
        const bool time = !stats_.timeStats.empty(), expenses = !stats_.expenseStats.empty(),
                   cost = !stats_.timeCostStats.empty(),
                   income = !stats_.incomeStats.empty() || options_.includeFinancials;
        auto add = [&](bool shown, const char* label) {
            if (!shown)
                return;
            labels.push_back(upper(localized(label)));
            widths.push_back(0.15);
            right.push_back(true);
        };
        add(time, "Time");
        add(expenses, "Expenses");
        add(cost, "Time Cost");
        add(income, "Income");
        double sum = 0;
        for (double w : widths)
            sum += w;
        const double tableWidth = Width * (sum + 0.02);

        // The cells go in the order time, expenses, cost, income; a shown column without a value
        // is left blank but still moves x on, so the columns stay aligned.
        auto values = [&](double y, const std::string& label, const std::optional<std::string> (&cells)[4],
                          const QFont& font) {
            double x = CellX;
            drawText(label, font, QRectF(x + CellPadding, y, 0.4 * Width - 2 * CellPadding, RowHeight), AlignVCentre);
            x += 0.4 * Width;
            const bool shown[4] = {time, expenses, cost, income};
            for (int i = 0; i < 4; ++i) {
                if (!shown[i])
                    continue;
                if (cells[i])
                    drawText(*cells[i], font, QRectF(x + CellPadding, y, 0.15 * Width - 2 * CellPadding, RowHeight),
                             AlignRight | AlignVCentre);
                x += 0.15 * Width;
            }
        };
        // Nothing when the key has no amount in that map.
        auto money = [](const std::map<std::string, Decimal>& m, const std::string& key) -> std::optional<std::string> {
            auto it = m.find(key);
            return it == m.end() ? std::nullopt : std::optional(ModelFormatters::amountForDisplay(it->second));
        };

        // The first page of the summary carries the title and starts its table at 142, 70 points
        // below Top; later pages start at Top. Each repeats the header text and the column
        // headers.
        auto newPage = [&] {
            startPage();
            if (!titleDrawn_) {
                drawTitle(title_, AlignLeftTop);
                titleDrawn_ = true;
                y_ = 142;
            } else {
                y_ = Top;
            }
            y_ = headerAt(y_);
            std::vector<double> points;
            for (double w : widths)
                points.push_back(w * Width);
            headerRow(labels, points, right, y_, bold_);
            rule(y_, tableWidth);
            y_ += RowHeight;
        };
        const std::vector<std::string> keys = stats_.sortedStatKeys();
        bool first = true;
        // The first key always opens a page; later keys move on when their row would pass
        // contentBottom.
        for (const std::string& key : keys) {
            if (first || y_ + RowHeight > contentBottom()) {
                newPage();
                first = false;
            }
            // Odd rows are shaded.
            rowBackground(y_, RowHeight, tableWidth, parity_++ % 2 == 1);
            std::optional<std::string> cells[4];
            if (auto it = stats_.timeStats.find(key); it != stats_.timeStats.end())
                cells[0] = ModelFormatters::hoursForDisplay(static_cast<double>(it->second));
            cells[1] = money(stats_.expenseStats, key);
            cells[2] = money(stats_.timeCostStats, key);
            cells[3] = money(stats_.incomeStats, key);
            values(y_, key, cells, regular_);
            y_ += RowHeight;
        }
        // Every shown column gets its total, even when it is zero.
        const std::optional<std::string> totals[4] = {
            ModelFormatters::hoursForDisplay(static_cast<double>(stats_.totalHours)),
            ModelFormatters::amountForDisplay(stats_.totalAmount), ModelFormatters::amountForDisplay(stats_.totalTimeCost),
            ModelFormatters::amountForDisplay(stats_.totalIncome)};
        // A total row that would pass contentBottom moves to a new page under repeated headers.
        if (y_ + RowHeight > contentBottom())
            newPage();
        values(y_, localized("Total"), totals, bold_);
        // 20 points for the total row and a 20-point gap before the detail table.
        y_ += 40;
    }

    // The page width, unless the columns add up to more, as when even the smallest font did not
    // fit; normally the widths add to 0.98 of the page and this gives the page width.
    double tableWidth() const
    {
        double sum = 0;
        for (double w : plan_.widths)
            sum += w;
        return std::max(Width, sum + 0.02 * Width);
    }

    // Parity restarts so that the first row under each header is unshaded.
    void detailHeader()
    {
        headerRow(plan_.labels, plan_.widths, plan_.right, y_, tableBold_);
        rule(y_, tableWidth());
        y_ += RowHeight;
        parity_ = 0;
    }

    // Joins the positive totals with " / " in a fixed order: mileage, pre-tax, expenses, hours,
    // cost, income; "-" when none is positive. The label takes 0.24 of the page and the figures
    // are right-aligned in the next 0.74.
    void totalLine(const Totals& t)
    {
        std::vector<std::string> parts;
        if (positive(t.quantity))
            parts.push_back(ModelFormatters::mileageQuantityForDisplay(t.quantity));
        if (positive(t.preTax))
            parts.push_back(ModelFormatters::amountForDisplay(t.preTax));
        if (positive(t.expenses))
            parts.push_back(ModelFormatters::amountForDisplay(t.expenses));
        if (t.hours > 0)
            parts.push_back(ModelFormatters::hoursForDisplay(t.hours));
        if (positive(t.cost))
            parts.push_back(ModelFormatters::amountForDisplay(t.cost));
        if (positive(t.income))
            parts.push_back(ModelFormatters::amountForDisplay(t.income));
        std::string joined;
        for (const auto& p : parts)
            joined += (joined.empty() ? "" : " / ") + p;
        if (joined.empty())
            joined = "-";
        drawText(localized("Total"), bold_, QRectF(CellX, y_, 0.24 * Width, RowHeight), AlignVCentre);
        drawText(joined, bold_, QRectF(Left + 0.24 * Width, y_, 0.74 * Width, RowHeight), AlignRight | AlignVCentre);
    }

    // The description's lines wrapped at spaces in the width, a word broken only where it alone is
    // wider; as many whole lines as fit in the height, the last one shown ending with "…" when text
    // is left out.
    QStringList wrappedLines(const std::string& s, double width, double maxHeight) const
    {
        // At most the height over the line spacing lines, and at least one: with 12-point spacing,
        // 60 / 12 gives 5. Paragraphs split at newlines and words at spaces, skipping empty words.
        // Once push refuses a line, cut is set and the loops stop.
        QStringList lines;
        if (s.empty() || width <= 0)
            return lines;
        const QFontMetricsF fm(tableRegular_, painter_.device());
        const auto fits = [&](const QString& t) { return fm.horizontalAdvance(t) <= width; };
        const qsizetype most = std::max<qsizetype>(1, static_cast<qsizetype>(maxHeight / fm.lineSpacing()));
        bool cut = false;
        auto push = [&](const QString& line) {
            if (lines.size() >= most) {
                cut = true;
                return false;
            }
            lines << line;
            return true;
        };
        for (const QString& paragraph : QString::fromStdString(s).split(QLatin1Char('\n'))) {
            QString line;
            bool open = true;
            for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
                if (fits(joined)) {
                    line = joined;
                    continue;
                }
                // The line so far is pushed; when the lines are full, this paragraph stops here.
                if (!line.isEmpty() && !(open = push(line)))
                    break;
                line.clear();
                if (fits(word)) {
                    line = word;
                    continue;
                }
                // A word wider than the column alone: broken between characters.
                QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
                qsizetype start = 0;
                for (qsizetype at = graphemes.toNextBoundary(); at > 0 && open; at = graphemes.toNextBoundary()) {
                    const QString piece = word.mid(start, at - start);
                    // A piece goes on an empty line even when it alone is too wide, so every piece
                    // is placed and the loop moves on.
                    if (fits(line + piece) || line.isEmpty()) {
                        line += piece;
                    } else {
                        open = push(line);
                        line = piece;
                    }
                    start = at;
                }
                if (!open)
                    break;
            }
            // The paragraph's last line is pushed even when empty, so a blank paragraph keeps its
            // blank line.
            if (!open || !push(line))
                break;
        }
        // Blank lines at the end, as from text ending with a newline, are dropped.
        while (!lines.isEmpty() && lines.back().isEmpty())
            lines.removeLast();
        // When lines were left out, the last shown line gets an ellipsis and is then elided again
        // to the width.
        if (cut && !lines.isEmpty())
            lines.back() = fm.elidedText(lines.back() + QString(QChar(0x2026)), Qt::ElideRight, width);
        return lines;
    }

    // The lines are centred as a block in the cell's height, each drawn top-left in a rectangle
    // one line tall and half a point wider.
    void drawLines(const QStringList& lines, const QRectF& rect)
    {
        const QFontMetricsF fm(tableRegular_, painter_.device());
        double y = rect.y() + (rect.height() - lines.size() * fm.lineSpacing()) / 2;
        painter_.setFont(tableRegular_);
        painter_.setPen(TextColour);
        for (const QString& line : lines) {
            painter_.drawText(QRectF(rect.x(), y, rect.width() + 0.5, fm.lineSpacing()), Qt::AlignLeft | Qt::AlignTop,
                              line);
            y += fm.lineSpacing();
        }
    }

    // With no description column, descriptionAt equals the column count and never matches a column
    // below.
    void details()
    {
        const auto description = std::find(plan_.numbers.begin(), plan_.numbers.end(), int(ColDescription));
        const size_t descriptionAt = static_cast<size_t>(description - plan_.numbers.begin());
        const double lineSpacing = QFontMetricsF(tableRegular_, painter_.device()).lineSpacing();
        const double width = tableWidth();
        bool headerDrawn = false;
        for (const auto& cells : plan_.rows) {
            QStringList lines;
            double height = RowHeight;
            if (description != plan_.numbers.end() && !cells[descriptionAt].empty()) {
                lines = wrappedLines(cells[descriptionAt], plan_.widths[descriptionAt] - 2 * CellPadding,
                                     DescriptionMaxHeight);
                // A row grows to its lines plus 4 points when they need more than a plain row: 4
                // lines at 12 points make it 52 tall.
                const double h = lines.size() * lineSpacing;
                if (h > RowHeight)
                    height = h + 4;
            }
            // The header row goes with the first row below it.
            if (y_ + (headerDrawn ? 0 : RowHeight) + height > contentBottom()) {
                // The header text and the column headers are repeated on every new page, with
                // content starting at 92, 20 points below Top.
                startPage();
                y_ = headerAt(92);
                detailHeader();
            } else if (!headerDrawn) {
                // The first row fits where the page left off, so its header goes there too.
                detailHeader();
            }
            headerDrawn = true;
            rowBackground(y_, height, width, parity_++ % 2 == 1);
            double x = CellX;
            for (size_t i = 0; i < plan_.numbers.size(); ++i) {
                const double w = plan_.widths[i];
                // Each cell is inset by the padding on both sides.
                const QRectF cell(x + CellPadding, y_, w - 2 * CellPadding, height);
                if (i == descriptionAt)
                    drawLines(lines, cell);
                else
                    drawText(cells[i], tableRegular_, cell, plan_.right[i] ? AlignRight | AlignVCentre : AlignVCentre);
                x += w;
            }
            y_ += height;
        }
        // A total line that would run into the footer goes to a page of its own.
        if (y_ + RowHeight > contentBottom()) {
            // The total line moves to a new page under the header text only.
            startPage();
            y_ = headerAt(92);
        }
        totalLine(plan_.totals);
    }

    // A page with the title, header text, the column headers sized from their labels alone, and a
    // total line showing "-".
    void emptyReport()
    {
        startPage();
        drawTitle(title_, AlignLeftTop);
        y_ = headerAt(142);
        detailHeader();
        totalLine({});
    }

    // One page for each expense with an attachment that is stored locally and not deleted, taking
    // the first such attachment. Only the first of these pages carries the centred title. The
    // entry's details come first as alternately shaded lines, starting shaded, then the image.
    void attachments()
    {
        bool first = true;
        for (const RecordPtr& e : entries_) {
            if (e->entityName() != "Expense")
                continue;
            RecordPtr attachment;
            for (const RecordPtr& a : e->linked("relatedAttachmentsInfo"))
                if (a->boolValue("storedLocally") && !a->boolValue("entityDeleted")) {
                    attachment = a;
                    break;
                }
            if (!attachment)
                continue;
            startPage();
            if (first) {
                drawTitle(localized("Attachments"), AlignHCentre);
                y_ = headerAt(142);
                first = false;
            } else {
                y_ = headerAt(92);
            }
            std::vector<std::string> lines;
            auto line = [&](const char* label, const std::string& value) {
                if (!value.empty())
                    lines.push_back(localized(label) + ": " + value);
            };
            if (auto d = e->real("dateUTC"))
                line("Date", ModelFormatters::shortDateForDisplay(*d));
            line("Client", links_.text(links_.link(e, "relatedProject"), "relatedClient"));
            line("Project", links_.text(e, "relatedProject"));
            line("Code", links_.text(e, "relatedProject", "code"));
            line("Task", links_.text(e, "relatedTask"));
            line("Task Code", links_.text(e, "relatedTask", "code"));
            line("Description", text(e->string("desc")));
            for (size_t i = 0; i < lines.size(); ++i) {
                rowBackground(y_, RowHeight, 0.27 * Width, i % 2 == 0);
                drawText(lines[i], regular_, QRectF(CellX, y_, 0.24 * Width, RowHeight), AlignVCentre);
                y_ += RowHeight;
            }
            const std::string file = attachment->string("localFilename").value_or("");
            // An empty name or one containing ".." is skipped, leaving the details on the page
            // without an image.
            if (file.empty() || file.find("..") != std::string::npos)
                continue;
            // The image is read from the attachments folder joined with the stored name; an
            // unreadable image is skipped.
            QImage image(QString::fromStdString((context_.attachmentsFolder / file).string()));
            if (image.isNull())
                continue;
            // Fitted into what is left of the page above the footer, keeping its proportions.
            const double top = y_ + 20;
            // Never enlarged. Upright, the width left is 540 − 76.68 = 463.32, so a 1000 by 800
            // image with 500 points of height left gets min(1, 0.463, 0.625) = 0.463.
            const double scale = std::min({1.0, (Left + Width - CellX) / image.width(),
                                           (contentBottom() - top) / image.height()});
            // When the details leave no room above the footer, the image is skipped.
            if (scale <= 0)
                continue;
            painter_.drawImage(QRectF(CellX, top, image.width() * scale, image.height() * scale), image);
        }
    }

    QPdfWriter& writer_;
    QPainter& painter_;
    // These refer to the caller's objects, held here only while pdfReportBytes draws.
    const std::string& title_;
    const std::vector<RecordPtr>& entries_;
    const ExportStats& stats_;
    const ExportOptions& options_;
    const PdfReportContext& context_;
    DetailPlan plan_;
    // Upright values until the constructor sets them from the plan.
    double Width = PortraitWidth, Bottom = PortraitBottom, CellX = Left + 0.01 * PortraitWidth;
    LinkedRecords links_;
    QFont regular_, bold_, titleFont_, tableRegular_, tableBold_;
    std::string header_, footer_;
    double headerHeight_ = 0, footerHeight_ = 0;
    // The number of pages started by startPage.
    int page_ = 0;
    bool titleDrawn_ = false;
    // Rows drawn since the last reset; odd ones are shaded.
    int parity_ = 0;
    // Top of the next row, in points.
    double y_ = Top;
};

// The fourteen standard PDF font names, which PDF readers provide themselves.
bool isStandardFont(std::string_view name)
{
    static const char* const names[] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
                                        "Times-Roman", "Times-Bold", "Times-Italic", "Times-BoldItalic", "Courier",
                                        "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique", "Symbol",
                                        "ZapfDingbats"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// True when six capital letters followed by "+" start at the position, as in "ABCDEF+Helvetica";
// the length is checked before any character is read.
bool isTag(const std::string& s, size_t at)
{
    if (at + 7 > s.size() || s[at + 6] != '+')
        return false;
    return std::all_of(s.begin() + at, s.begin() + at + 6, [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

// Starts from each column's share, zeroes the columns turned off by the options, time cost without
// cost data, and what a project or task report already names, then zeroes unselected columns. The
// rest are scaled to add up to 0.98: Date 0.12 and Description 0.3 alone become 0.28 and 0.70.
// When nothing is left, all stay zero.
std::array<double, ColumnCount> pdfDetailColumnWidths(const ExportOptions& o, const std::string& entityName,
                                                      bool costDataConfigured)
{
    std::array<double, ColumnCount> w{};
    for (const PdfColumn& c : Columns)
        w[c.number] = c.width;
    auto hide = [&](std::initializer_list<int> columns) {
        for (int c : columns)
            w[c] = 0;
    };
    if (!o.includeMileage)
        hide({ColMileage, ColStartMileage, ColEndMileage});
    if (!o.includeExpenses)
        hide({ColPreTax, ColTaxRate});
    if (!o.includeTime)
        hide({ColStartTime, ColEndTime, ColHoursCost, ColIncome});
    // Billable goes only when time, expenses and mileage are all turned off.
    if (!o.includeTime && !o.includeExpenses && !o.includeMileage)
        hide({ColBillable});
    if (!costDataConfigured)
        hide({ColHoursCost});
    if (entityName == "Project")
        hide({ColClient, ColCourse, ColCourseCode});
    if (entityName == "Task")
        hide({ColClient, ColCourse, ColCourseCode, ColTask, ColTaskCode});
    double sum = 0;
    // The selection comes last, so a selected column that was hidden stays hidden.
    for (int c = 0; c < ColumnCount; ++c) {
        if (!o.columnIsSelected(c))
            w[c] = 0;
        sum += w[c];
    }
    if (sum > 0)
        for (double& v : w)
            v = v * 0.98 / sum;
    return w;
}

std::string pdfReportBytes(const std::string& title, const std::vector<RecordPtr>& entries, const ExportStats& stats,
                           const ExportOptions& options, const PdfReportContext& context)
{
    QByteArray bytes;
    {
        // The buffer, writer and painter live in this block, so the document is finished and they
        // are gone before the bytes are copied out.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::Letter));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        // 72 dots per inch with no margins makes painter units points measured from the page's
        // corner, which Left and Top rely on.
        writer.setResolution(72);
        writer.setTitle(QString::fromStdString(title));
        writer.setCreator("Zorv");
        // The orientation is chosen before the first page is begun.
        const bool detailTable = options.includeDetails || entries.empty();
        DetailPlan plan = planDetails(entries, options, context, options.includeDetails && !entries.empty(), &writer);
        // Without a detail table the summary stays upright.
        plan.landscape = plan.landscape && detailTable;
        if (plan.landscape)
            writer.setPageOrientation(QPageLayout::Landscape);
        // The painter begins only once the orientation is set, since the first page takes the
        // layout current at that moment.
        QPainter painter(&writer);
        painter.setRenderHint(QPainter::Antialiasing);
        Report(writer, painter, title, entries, stats, options, context, std::move(plan)).draw();
        painter.end();
    }
    std::string out(bytes.constData(), static_cast<size_t>(bytes.size()));
    // The rewrite is meant for standard fonts only; applied to embedded subsets it would leave
    // glyph codes that no reader's own font maps.
    if (pdfFontFixUpIsSafe(out))
        out = fixPdfFonts(std::move(out));
    return out;
}

// False when the bytes could not be written to the path.
bool writePdfReport(const std::string& title, const std::vector<RecordPtr>& entries, const ExportStats& stats,
                    const ExportOptions& options, const std::filesystem::path& path, const PdfReportContext& context)
{
    return ExportHelper::exportData(pdfReportBytes(title, entries, stats, options, context), path);
}

// For each "/FontName /" or "/BaseFont /" followed by a subset tag, the slash and tag become
// spaces and the "+" becomes the slash, so "/BaseFont /ABCDEF+Helvetica" turns into the plain name
// "Helvetica" after seven spaces. Each "/FontFile" reference with a two-digit object number is
// blanked whole. Both keep the byte count unchanged, so the byte offsets in the PDF's
// cross-reference table stay right.
std::string fixPdfFonts(std::string s)
{
    for (const char* key : {"/FontName /", "/BaseFont /"}) {
        const size_t n = std::strlen(key);
        for (size_t at = 0; at + n <= s.size();) {
            if (s.compare(at, n, key) == 0 && isTag(s, at + n)) {
                // "/ABCDEF+" becomes "       /": the plain name preceded by spaces.
                std::fill(s.begin() + at + n - 1, s.begin() + at + n + 6, ' ');
                s[at + n + 6] = '/';
                // Moves past the rewritten tag before scanning on.
                at += 6;
            } else {
                ++at;
            }
        }
    }
    const std::string file = "/FontFile ";
    for (size_t at = 0; at + 16 <= s.size();) {
        if (s.compare(at, file.size(), file) == 0 && std::isdigit(static_cast<unsigned char>(s[at + 10])) &&
            std::isdigit(static_cast<unsigned char>(s[at + 11])) && s.compare(at + 12, 4, " 0 R") == 0) {
            std::fill(s.begin() + at, s.begin() + at + 16, ' ');
            // Moves on past the blanked reference.
            at += 6;
        } else {
            ++at;
        }
    }
    return s;
}

// False when any composite, TrueType or compact font marker appears, or when any font name, after
// an optional subset tag and ending at whitespace or a PDF delimiter, is not a standard font; true
// otherwise, including when no font name is found. "/BaseFont /ABCDEF+Helvetica-Bold" reads as
// "Helvetica-Bold" and passes.
bool pdfFontFixUpIsSafe(const std::string& s)
{
    for (const char* composite : {"/Type0", "/CIDFontType0", "/CIDFontType2", "/FontFile2", "/FontFile3"})
        if (s.find(composite) != std::string::npos)
            return false;
    for (const std::string key : {"/FontName /", "/BaseFont /"}) {
        for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
            size_t start = at + key.size();
            if (isTag(s, start))
                start += 7;
            size_t end = start;
            while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) &&
                   std::strchr("/<>[]()", s[end]) == nullptr)
                ++end;
            if (!isStandardFont(std::string_view(s).substr(start, end - start)))
                return false;
        }
    }
    return true;
}

} // namespace zorv::reports
