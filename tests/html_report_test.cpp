// zelk-host run --report: the page plots the values the --json report
// gives, card by card, and needs nothing from elsewhere to show them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/util/scratch_folder.h"

namespace {

using json = nlohmann::json;

struct Page {
  json report;
  std::string html;
};

Page run_with_report(const std::string& arguments)
{
  static int runs = 0;
  sim::ScratchFolder scratch = sim::ScratchFolder::create("html-report-test").value();
  std::string page = (scratch.path() / ("report" + std::to_string(runs++) + ".html")).string();
  std::string command = std::string(ZELK_HOST) + " run --json --boot " + (scratch.path() / "boot").string() +
                        " --report " + page + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  if (pipe)
    pclose(pipe);
  std::ifstream in(page);
  std::stringstream html;
  html << in.rdbuf();
  return {json::parse(out, nullptr, false), html.str()};
}

// The numbers of one data attribute, in the order of the page.
std::vector<int64_t> attribute(const std::string& html, const std::string& name)
{
  std::vector<int64_t> values;
  std::regex pattern(name + "=\"(-?[0-9]+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), pattern); it != std::sregex_iterator(); ++it)
    values.push_back(std::stoll((*it)[1]));
  return values;
}

// A card's section of the page.
std::string section(const std::string& html, const std::string& path)
{
  size_t begin = html.find("<section class=\"card\" data-card=\"" + path + "\"");
  if (begin == std::string::npos)
    return "";
  return html.substr(begin, html.find("</section>", begin) - begin);
}

// The summary's value for a key.
std::string summary(const std::string& card, const std::string& key)
{
  std::smatch match;
  std::regex pattern("data-key=\"" + key + "\" data-value=\"([^\"]*)\"");
  return std::regex_search(card, match, pattern) ? match[1].str() : "(none)";
}

int64_t nearest_rank(std::vector<int64_t> values, double p)
{
  std::sort(values.begin(), values.end());
  size_t n = static_cast<size_t>(p * values.size() + 0.999999);
  return values[std::clamp<size_t>(n, 1, values.size()) - 1];
}

class ReportPage : public ::testing::TestWithParam<const char*> {};

// Per card: each wake's plotted latency gives the JSON's p50, p99 and max;
// the histogram's bars hold every plotted wake, each in its bar; the
// summary's numbers are the JSON's.
TEST_P(ReportPage, PlotsTheValuesOfTheJsonReport)
{
  Page page = run_with_report(GetParam());
  ASSERT_FALSE(page.report.is_discarded());
  ASSERT_FALSE(page.report["cards"].empty());
  for (const json& card : page.report["cards"]) {
    std::string path = card["path"];
    SCOPED_TRACE(path);
    std::string html = section(page.html, path);
    ASSERT_FALSE(html.empty());
    const json& vblank = card["vblank"];
    std::vector<int64_t> latencies = attribute(html, "data-latency-us");
    EXPECT_EQ(latencies.size(), vblank["woken"].get<size_t>());
    ASSERT_FALSE(latencies.empty());
    const json& expected = vblank["latency_us"];
    EXPECT_EQ((json{{"p50", nearest_rank(latencies, 0.50)},
                    {"p99", nearest_rank(latencies, 0.99)},
                    {"max", *std::max_element(latencies.begin(), latencies.end())}}),
              expected);
    EXPECT_EQ(attribute(html, "data-p50-us"), std::vector<int64_t>{expected["p50"].get<int64_t>()});
    EXPECT_EQ(attribute(html, "data-p99-us"), std::vector<int64_t>{expected["p99"].get<int64_t>()});

    std::vector<int64_t> from = attribute(html, "data-from-us"), to = attribute(html, "data-to-us"),
                         count = attribute(html, "data-count");
    ASSERT_EQ(from.size(), count.size());
    ASSERT_EQ(to.size(), count.size());
    for (size_t bar = 0; bar < count.size(); bar++)
      EXPECT_EQ(count[bar], std::count_if(latencies.begin(), latencies.end(),
                                          [&](int64_t l) { return l >= from[bar] && l < to[bar]; }))
          << "bar " << from[bar] << "-" << to[bar];
    EXPECT_EQ(std::accumulate(count.begin(), count.end(), int64_t{0}),
              static_cast<int64_t>(latencies.size()));

    std::map<std::string, std::string> shown;
    std::map<std::string, std::string> wanted;
    for (const char* key : {"woken", "p50", "p99", "max", "config_word", "head1"})
      shown[key] = summary(html, key);
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%.1f", vblank["rate_hz"].get<double>());
    wanted = {{"woken", std::to_string(vblank["woken"].get<int>())},
              {"p50", std::to_string(expected["p50"].get<int64_t>())},
              {"p99", std::to_string(expected["p99"].get<int64_t>())},
              {"max", std::to_string(expected["max"].get<int64_t>())},
              {"config_word", std::to_string(card["config_word0"].get<uint32_t>())},
              {"head1", std::to_string(vblank["heads"][0]["blanks"].get<int>())}};
    EXPECT_EQ(shown, wanted);
    EXPECT_EQ(summary(html, "rate_hz"), rate);
  }
  // Self-contained: no script, nothing loaded from a network.
  for (const char* outside : {"<script", "http://", "https://", "src=", "<link"})
    EXPECT_EQ(page.html.find(outside), std::string::npos) << outside;
}

INSTANTIATE_TEST_SUITE_P(Machines, ReportPage,
                         ::testing::Values("--vblanks 12", "--vblanks 12 --lspci " ZELK_SOURCE_DIR
                                                           "/examples/machines/lspci-vnn.txt"),
                         [](const auto& info) { return info.index == 0 ? "BuiltIn" : "LspciListing"; });

// The faults a run saw are listed on the page as the JSON lists them, and
// a run that failed says so.
TEST(ReportPageFaults, ListsTheRunsFaultsAndWhatWasLeftHeld)
{
  Page page = run_with_report("--vblanks 2 --refuse create_area:1");
  ASSERT_FALSE(page.report.is_discarded());
  size_t faults = page.html.find("<section class=\"faults\">");
  ASSERT_NE(faults, std::string::npos);
  std::string listed = page.html.substr(faults);
  std::vector<std::string> items, wanted;
  std::regex item("<li>([^<]*)</li>");
  std::string faults_list = listed.substr(0, listed.find("<h3>Left held"));
  for (auto it = std::sregex_iterator(faults_list.begin(), faults_list.end(), item);
       it != std::sregex_iterator(); ++it)
    items.push_back((*it)[1]);
  for (const json& fault : page.report["faults"])
    wanted.push_back(fault["kind"].get<std::string>() + ": " + fault["message"].get<std::string>());
  EXPECT_EQ(items, wanted);
  // Whether the two clients met at the VGA ports is the run's timing; an
  // empty list reads "none".
  EXPECT_EQ(faults_list.find("<p>none</p>") != std::string::npos, wanted.empty()) << faults_list;
  EXPECT_NE(page.html.find("class=\"verdict bad\""), std::string::npos);
}

}  // namespace
