/*
 * Builds the page as one string, from top to bottom: run_html writes the header, has card_section
 * add a section for each card, and ends with the faults and notes. A card's section holds a table
 * made with row and, when there are latencies to draw, the two plots from histogram and series.
 * The plots share their size, margins and y_axis, so their coordinates agree. Text taken from the
 * report goes through escape before it enters the markup, while keys, titles and class names are
 * literals put in as they are.
 */
#include "tools/html_report.h"

#include <algorithm>
#include <cstdio>

#include "sim/kernel/status_names.h"
#include "sim/util/text.h"
#include "tools/run_output.h"

namespace zelk_host {
namespace {

// The plots' size in SVG units, and their margins for the axes' labels.
constexpr int kPlotWidth = 470;
// The margins come off this size: the drawing area is 470 - 52 - 12 = 406 units wide and 220 - 14
// - 34 = 172 high.
constexpr int kPlotHeight = 220;
constexpr int kLeft = 52;
constexpr int kRight = 12;
constexpr int kTop = 14;
constexpr int kBottom = 34;
// An upper limit on the bins, not their exact number: histogram picks a whole number of
// microseconds as the width and uses as many bins as that needs.
constexpr int kHistogramBins = 20;

// Makes text fit for element content and for attributes in double quotes. The single quote is left
// alone, so an attribute that takes this text must not be written in single quotes.
std::string escape(const std::string& text)
{
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One decimal is enough for SVG coordinates and for the rates in the table, which share this
// function: 23.88 becomes "23.9".
std::string number(double value)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// The class names here must match those the functions below write. p50 and p99 are also the names
// series gives its two lines, so renaming one there loses its colour.
const char* kStyle = R"(
body { font: 14px/1.45 system-ui, sans-serif; margin: 24px; color: #1d232a; background: #f6f7f9; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 0 0 10px; }
h3 { font-size: 13px; margin: 12px 0 4px; color: #4a5561; font-weight: 600; }
.sub { color: #5b6672; margin-bottom: 18px; }
.verdict { display: inline-block; padding: 2px 10px; border-radius: 10px; font-weight: 600; }
.ok { background: #d8f3df; color: #17612c; }
.bad { background: #fbdcdc; color: #8a1c1c; }
section { background: #fff; border: 1px solid #dde1e6; border-radius: 8px; padding: 16px 18px; margin-bottom: 18px; }
.cols { display: flex; flex-wrap: wrap; gap: 18px; align-items: flex-start; }
table.summary { border-collapse: collapse; min-width: 360px; }
table.summary td { padding: 2px 10px 2px 0; vertical-align: top; }
table.summary td:first-child { color: #5b6672; white-space: nowrap; }
svg { background: #fbfcfd; border: 1px solid #e3e6ea; border-radius: 6px; }
svg text { font: 11px system-ui, sans-serif; fill: #4a5561; }
.bar { fill: #4c7bd9; }
.point { fill: #d9822b; }
.line { fill: none; stroke: #d9822b; stroke-width: 1.2; }
.p50 { stroke: #2f9e58; stroke-dasharray: 4 3; }
.p99 { stroke: #c23b3b; stroke-dasharray: 4 3; }
.axis { stroke: #9aa4ae; }
pre { background: #f1f3f5; padding: 8px 10px; border-radius: 6px; margin: 0; white-space: pre-wrap; }
ul { margin: 4px 0; padding-left: 20px; }
)";

// Adds one table line. The key goes into the attribute unescaped, so it must be a plain literal or
// built from one. Empty data leaves out data-value altogether, which is how rows of mere text are
// told from rows with a value to compare.
void row(std::string& out, const std::string& key, const std::string& label, const std::string& value,
         const std::string& data = "")
{
  out += "<tr><td>" + escape(label) + "</td><td data-key=\"" + key + "\"";
  if (!data.empty())
    out += " data-value=\"" + escape(data) + "\"";
  out += ">" + escape(value) + "</td></tr>\n";
}

// The y axis of a plot of latencies up to top microseconds.
std::string y_axis(int64_t top, const char* title)
{
  // The histogram uses this axis too, with its largest count as top. The title is put in
  // unescaped.
  std::string out;
  // SVG's y grows downward, so the zero line has the larger coordinate: 220 - 34 = 186, against 14
  // for the top.
  int bottom = kPlotHeight - kBottom;
  out += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) +
         "\" x2=\"" + std::to_string(kLeft) + "\" y2=\"" + std::to_string(bottom) + "\"/>";
  out += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(bottom) +
         "\" x2=\"" + std::to_string(kPlotWidth - kRight) + "\" y2=\"" + std::to_string(bottom) + "\"/>";
  out += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(kTop + 4) +
         "\" text-anchor=\"end\">" + std::to_string(top) + "</text>";
  out += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + std::to_string(bottom) +
         "\" text-anchor=\"end\">0</text>";
  out += "<text x=\"14\" y=\"" + std::to_string((kTop + bottom) / 2) + "\" transform=\"rotate(-90 14 " +
         std::to_string((kTop + bottom) / 2) + ")\" text-anchor=\"middle\">" + title + "</text>";
  return out;
}

// How many wakes had each latency, in kHistogramBins bins from 0 to the
// largest.
std::string histogram(const std::vector<int64_t>& latencies)
{
  // The list must not be empty, since max_element would then return the end iterator; card_section
  // checks this before it calls.
  int64_t max = *std::max_element(latencies.begin(), latencies.end());
  // Adding kHistogramBins before the division makes the width larger than max / 20, so max / width
  // stays below 20 and the last index fits the limit. With a max of 100 the width is 120 / 20 = 6
  // and there are 100 / 6 + 1 = 17 bins; with a max of 19 the width is 1 and there are 20.
  int64_t width = std::max<int64_t>(1, (max + kHistogramBins) / kHistogramBins);
  int bins = static_cast<int>(max / width) + 1;
  std::vector<int> counts(bins, 0);
  for (int64_t latency : latencies)
    counts[latency / width]++;
  // At least 1, because the list holds at least one latency, so the bar heights can be divided by
  // it.
  int tallest = *std::max_element(counts.begin(), counts.end());

  std::string out = "<svg class=\"histogram\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
                    std::to_string(kPlotHeight) + "\" viewBox=\"0 0 " + std::to_string(kPlotWidth) + " " +
                    std::to_string(kPlotHeight) + "\">";
  out += y_axis(tallest, "wakes");
  double span = kPlotWidth - kLeft - kRight;
  double bar = span / bins;
  double height = kPlotHeight - kTop - kBottom;
  // Bin i holds the latencies from i * width up to, but not including, (i + 1) * width: with a
  // width of 6, the bar marked 12-18 counts 12 to 17. The offset of 1 and the width less 2 leave a
  // gap between neighbouring bars.
  for (int i = 0; i < bins; i++) {
    double h = height * counts[i] / tallest;
    out += "<rect class=\"bar\" x=\"" + number(kLeft + i * bar + 1) + "\" y=\"" +
           number(kPlotHeight - kBottom - h) + "\" width=\"" + number(std::max(1.0, bar - 2)) +
           "\" height=\"" + number(h) + "\" data-from-us=\"" + std::to_string(i * width) +
           "\" data-to-us=\"" + std::to_string((i + 1) * width) + "\" data-count=\"" +
           std::to_string(counts[i]) + "\"><title>" + std::to_string(i * width) + "-" +
           std::to_string((i + 1) * width) + " us: " + std::to_string(counts[i]) + "</title></rect>";
  }
  int bottom = kPlotHeight - kBottom;
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(bottom + 14) + "\">0</text>";
  // The right end is the upper edge of the last bin, not the largest latency: 17 bins of 6 end at
  // 102 when the max is 100.
  out += "<text x=\"" + std::to_string(kPlotWidth - kRight) + "\" y=\"" + std::to_string(bottom + 14) +
         "\" text-anchor=\"end\">" + std::to_string(bins * width) + "</text>";
  out += "<text x=\"" + std::to_string((kLeft + kPlotWidth) / 2) + "\" y=\"" + std::to_string(bottom + 28) +
         "\" text-anchor=\"middle\">wake latency (us)</text>";
  return out + "</svg>\n";
}

// Each wake's latency in the order of the wakes, with the p50 and p99 lines.
std::string series(const std::vector<int64_t>& latencies, const Latencies& summary)
{
  // At least 1, so that a run whose latencies are all 0 does not divide by zero in y; its points
  // then lie on the bottom line.
  int64_t top = std::max<int64_t>(1, *std::max_element(latencies.begin(), latencies.end()));
  double span = kPlotWidth - kLeft - kRight;
  double height = kPlotHeight - kTop - kBottom;
  // Spreads the wakes from the left edge to the right one, the first at 52 and the last at 458. A
  // single wake has no interval to divide by and goes in the middle, at 52 + 203 = 255.
  auto x = [&](size_t i) {
    return kLeft + (latencies.size() > 1 ? span * i / (latencies.size() - 1) : span / 2);
  };
  // Turns a latency into a height above the bottom line: 0 gives 186 and top gives 14.
  auto y = [&](int64_t latency) { return kPlotHeight - kBottom - height * latency / top; };

  std::string out = "<svg class=\"series\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
                    std::to_string(kPlotHeight) + "\" viewBox=\"0 0 " + std::to_string(kPlotWidth) + " " +
                    std::to_string(kPlotHeight) + "\">";
  out += y_axis(top, "latency (us)");
  // The name serves as the line's class, as part of its data attribute and as its label. The lines
  // stay inside the plot as long as summary was ranked from these same latencies, since top is
  // taken from the list alone.
  for (auto [name, value] : {std::pair<const char*, int64_t>{"p50", summary.p50}, {"p99", summary.p99}})
    out += "<line class=\"" + std::string(name) + "\" x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
           std::to_string(kPlotWidth - kRight) + "\" y1=\"" + number(y(value)) + "\" y2=\"" +
           number(y(value)) + "\" data-" + name + "-us=\"" + std::to_string(value) + "\"/><text x=\"" +
           std::to_string(kPlotWidth - kRight - 2) + "\" y=\"" + number(y(value) - 3) +
           "\" text-anchor=\"end\">" + name + " " + std::to_string(value) + " us</text>";
  std::string points;
  for (size_t i = 0; i < latencies.size(); i++)
    points += (i ? " " : "") + number(x(i)) + "," + number(y(latencies[i]));
  out += "<polyline class=\"line\" points=\"" + points + "\"/>";
  // The circles come after the polyline because SVG paints later elements on top. Wakes are
  // numbered from 1, as on the axis below, though the list starts at 0.
  for (size_t i = 0; i < latencies.size(); i++)
    out += "<circle class=\"point\" r=\"2.2\" cx=\"" + number(x(i)) + "\" cy=\"" + number(y(latencies[i])) +
           "\" data-wake=\"" + std::to_string(i + 1) + "\" data-latency-us=\"" +
           std::to_string(latencies[i]) + "\"><title>wake " + std::to_string(i + 1) + ": " +
           std::to_string(latencies[i]) + " us</title></circle>";
  int bottom = kPlotHeight - kBottom;
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(bottom + 14) + "\">1</text>";
  out += "<text x=\"" + std::to_string(kPlotWidth - kRight) + "\" y=\"" + std::to_string(bottom + 14) +
         "\" text-anchor=\"end\">" + std::to_string(latencies.size()) + "</text>";
  out += "<text x=\"" + std::to_string((kLeft + kPlotWidth) / 2) + "\" y=\"" + std::to_string(bottom + 28) +
         "\" text-anchor=\"middle\">wake, in the order of the run</text>";
  return out + "</svg>\n";
}

std::string card_section(const CardRun& card)
{
  std::string out = "<section class=\"card\" data-card=\"" + escape(card.path) + "\">\n";
  // Both conditions count: a card with a load error is shown as failed whatever its result says.
  bool ok = card.result == B_OK && card.load_error.empty();
  out += "<h2>" + escape(card.path) + " <span class=\"verdict " + (ok ? "ok" : "bad") + "\">" +
         (ok ? "ok" : "failed") + "</span></h2>\n";
  // A card that failed to load ends here with its error alone. Past this point card.report is
  // dereferenced, so a card without a load error must have one.
  if (!card.load_error.empty())
    return out + "<p>" + escape(card.load_error) + "</p></section>\n";
  const client_report& r = *card.report;
  out += "<div class=\"cols\"><table class=\"summary\">\n";
  if (card.device)
    row(out, "device", "device",
        sim::hex(card.device->vendor_id, 4) + ":" + sim::hex(card.device->device_id, 4) + " at " +
            sim::hex(card.device->slot.bus, 2) + ":" + sim::hex(card.device->slot.device, 2) + "." +
            std::to_string(card.device->slot.function));
  row(out, "open", "open", status_text(r.open_status));
  if (r.accelerant[0])
    row(out, "accelerant", "accelerant", r.accelerant);
  if (r.shared_area_status == B_OK)
    row(out, "shared_area", "shared area", std::to_string(r.shared_area) + " \"" + r.shared_area_name + "\"");
  // Shown in hexadecimal, but data-value carries the same word in decimal, as a plain integer to
  // compare.
  if (r.config_status == B_OK)
    row(out, "config_word", config_label(r), sim::hex32(r.config_word0), std::to_string(r.config_word0));
  // When no blank was waited for and none was skipped, neither branch runs and the table says
  // nothing about blanks. The rate, latency and head rows depend on the second branch too.
  if (r.vblank_skipped)
    row(out, "vblanks", "vertical blanks", "skipped: no interrupt");
  else if (r.vblanks_waited > 0) {
    row(out, "woken", "vertical blanks woken",
        std::to_string(r.vblanks_woken) + " of " + std::to_string(r.vblanks_waited),
        std::to_string(r.vblanks_woken));
    // A missing rate or latency leaves its rows out instead of showing a zero. The data values
    // carry no unit, so they can be read as numbers.
    if (card.rate_hz)
      row(out, "rate_hz", "rate", number(*card.rate_hz) + " Hz", number(*card.rate_hz));
    if (card.latency_us) {
      row(out, "p50", "wake latency p50", std::to_string(card.latency_us->p50) + " us",
          std::to_string(card.latency_us->p50));
      row(out, "p99", "wake latency p99", std::to_string(card.latency_us->p99) + " us",
          std::to_string(card.latency_us->p99));
      row(out, "max", "wake latency max", std::to_string(card.latency_us->max) + " us",
          std::to_string(card.latency_us->max));
    }
    // Heads are counted from 1 in the key and the label: heads[0] becomes head1.
    for (size_t head = 0; head < card.heads.size(); head++)
      row(out, "head" + std::to_string(head + 1), "head " + std::to_string(head + 1) + " blanks",
          std::to_string(card.heads[head].blanks) + " at " + number(card.heads[head].refresh_hz) +
              " Hz, acknowledged " + std::to_string(card.heads[head].acknowledged),
          std::to_string(card.heads[head].blanks));
  }
  row(out, "close", "close", status_text(r.close_status));
  // r.failed is read just when the card did not succeed, and completes the sentence "failed to
  // ...".
  row(out, "result", "result",
      ok ? std::string("ok") : std::string("failed to ") + r.failed + ": " + status_text(card.result));
  out += "</table></div>\n<div class=\"cols\">";
  // This guard keeps an empty list from histogram and series, which both take its largest element,
  // and makes sure there is a summary for the percentile lines.
  if (!card.wake_latencies_us.empty() && card.latency_us) {
    out += "<div><h3>Wake latencies: from the card's vertical blank to the waiter running</h3>\n";
    out += histogram(card.wake_latencies_us) + "</div>\n";
    out += "<div><h3>Each wake's latency over the run</h3>\n";
    out += series(card.wake_latencies_us, *card.latency_us) + "</div>\n";
  }
  out += "</div>\n";
  if (!card.printed.empty()) {
    out += "<h3>The client printed</h3>\n<pre class=\"printed\">";
    // The newline after each line survives because the text stands in a pre element.
    for (const std::string& line : card.printed)
      out += escape(line) + "\n";
    out += "</pre>\n";
  }
  return out + "</section>\n";
}

}  // namespace

// The verdict in the heading comes from report.ok() for the whole run, so it can say failed while
// each card below says ok.
std::string run_html(const RunReport& report)
{
  bool ok = report.ok();
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>zelk-host run on " +
      escape(report.machine) + "</title>\n<style>" + kStyle + "</style></head><body>\n";
  out += "<h1>zelk-host run on " + escape(report.machine) + " <span class=\"verdict " + (ok ? "ok" : "bad") +
         "\">" + (ok ? "every step succeeded" : "failed") + "</span></h1>\n";
  out += "<div class=\"sub\">driver " + escape(report.driver) + " &middot; client " + escape(report.client) +
         " &middot; init_hardware " + escape(status_text(report.init_hardware)) + " &middot; init_driver " +
         escape(status_text(report.init_driver)) + "</div>\n";
  for (const CardRun& card : report.cards)
    out += card_section(card);

  out += "<section class=\"faults\"><h2>Faults and notes</h2>\n";
  // Appends straight to out, so the order of the calls is the order on the page. An empty list
  // still gets its heading and the word "none", which tells a run without faults from a page that
  // left them out.
  auto list = [&](const char* title, const std::vector<std::string>& items) {
    out += "<h3>" + std::string(title) + "</h3>\n";
    if (items.empty()) {
      out += "<p>none</p>\n";
      return;
    }
    out += "<ul>";
    for (const std::string& item : items)
      out += "<li>" + escape(item) + "</li>";
    out += "</ul>\n";
  };
  std::vector<std::string> faults;
  for (const sim::Fault& fault : report.faults)
    faults.push_back(fault.kind + ": " + fault.message);
  list("Faults the simulator saw", faults);
  list("Left held by the driver", report.leaks);
  // A copy, since the report is const. The settings note goes in front of the run's own notes and
  // the listing notes go after them.
  std::vector<std::string> notes = report.notes;
  if (!report.settings_note.empty())
    notes.insert(notes.begin(), report.settings_note);
  for (const sim::Error& note : report.listing_notes)
    notes.push_back(note.message());
  list("Notes", notes);
  out += "</section>\n</body></html>\n";
  return out;
}

}  // namespace zelk_host
