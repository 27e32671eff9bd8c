// The driver settings syntax as a driver sees it: what get_driver_parameter
// and get_driver_boolean_parameter return for a given file, the tree of
// blocks, what the parser tolerates and reports, and files read from disk.
#include "sim/settings/driver_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sim {

// Printed by GoogleTest when a comparison of diagnostics fails.
void PrintTo(const DriverSettingsDiagnostic& diagnostic, std::ostream* os)
{
  *os << diagnostic.line << ": " << diagnostic.message;
}

namespace {

// What the lookups hand back when the key is absent or has no value; no file
// in these tables contains these texts.
constexpr const char* UNKNOWN = "<unknown>";
// Kept distinct from UNKNOWN so a row can tell the two misses apart: for "usebios\n", looking up
// usebios gives this text, while looking up memory gives UNKNOWN.
constexpr const char* NO_ARG = "<no-arg>";

// ---------------------------------------------------------------------------
// get_driver_parameter

struct LookupCase {
  // Becomes the last part of the test's name through the lambda under the table, so it must be
  // unique within the table and hold nothing but letters, digits and underscores.
  std::string name;
  // Handed to the parser exactly as written: a row without a final newline tests that the end of
  // the text also ends a parameter.
  std::string text;
  std::string key;
  std::string expected;  // the returned text, or UNKNOWN / NO_ARG
};

// GoogleTest prints a row with this when it lists or fails a parameterised test; without it the
// struct would show up as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const LookupCase& row) { return os << row.name; }

class ParameterLookup : public testing::TestWithParam<LookupCase> {};

// Covers the lookup as a whole, so a failure may lie in how the text was split into words or in
// how the key was matched; the tree tests below help to tell which.
TEST_P(ParameterLookup, ReturnsTheFirstValueOfTheFirstMatchingKey)
{
  const LookupCase& row = GetParam();
  const DriverSettings settings = DriverSettings::parse(row.text);
  // The expected side is a std::string, so this compares the characters and not the pointers. The
  // settings stay in a named local until the comparison is over, so the text is read while the
  // object it came from still exists.
  EXPECT_EQ(settings.parameter(row.key, UNKNOWN, NO_ARG), row.expected) << "text: " << row.text;
}

// The letters run a to z and start again, ending at index 254 with 'u' (254 % 26 is 20). A value
// cut short or shifted therefore differs from this one, which a run of one repeated letter would
// show only by its length.
const std::string VALUE_255 = [] {
  std::string value;
  for (int i = 0; i < 255; ++i)
    value += static_cast<char>('a' + i % 26);
  return value;
}();

// The texts carry C++ escapes on top of the settings syntax: "\\\n" is a backslash at the end of a
// line, "\\\\" two backslashes. A word ends at an unquoted blank, '#', ';', brace or line end, and
// quotes do not end it: ab"c d"'e'f joins ab, "c d", e and f into "abc def". In "memory 16;32" the
// ';' starts a new parameter whose key is 32. An empty pair of quotes is a value of no characters,
// so it gives "" and not NO_ARG.
INSTANTIATE_TEST_SUITE_P(
    DriverSettings, ParameterLookup,
    testing::ValuesIn(std::vector<LookupCase>{
        // keys and values
        {"KeyWithValue", "accelerant zelk.accelerant\n", "accelerant", "zelk.accelerant"},
        {"NumberIsText", "memory 16\n", "memory", "16"},
        {"KeyWithoutValue", "usebios\n", "usebios", NO_ARG},
        {"AbsentKey", "memory 16\n", "dumprom", UNKNOWN},
        {"EmptyText", "", "memory", UNKNOWN},
        {"KeyIsCaseSensitive", "Memory 16\n", "memory", UNKNOWN},
        {"KeyIsNotAPrefixMatch", "memory16 1\nmem 2\n", "memory", UNKNOWN},
        {"NoTrailingNewline", "memory 16", "memory", "16"},
        {"FirstOfSeveralValues", "modes 640 800 1024\n", "modes", "640"},
        {"TabsSeparate", "memory\t\t16\t\n", "memory", "16"},
        {"LeadingBlanksAndEmptyLines", "\n\n   \t memory   16  \n\n", "memory", "16"},
        {"FirstOccurrenceWins", "memory 16\nmemory 32\n", "memory", "16"},
        {"FirstOccurrenceWinsWithoutValue", "usebios\nusebios true\n", "usebios", NO_ARG},
        {"LaterKeyFound", "memory 16\ndumprom true\n", "dumprom", "true"},
        {"EqualsIsPartOfTheKey", "memory=16\n", "memory", UNKNOWN},
        {"EqualsKeyHasNoValue", "memory=16\n", "memory=16", NO_ARG},
        {"SpacedEqualsIsAValue", "memory = 16\n", "memory", "="},
        // comments
        {"FullLineComment", "# memory 8\nmemory 16\n", "memory", "16"},
        {"CommentedOutKey", "  # memory 8\n", "memory", UNKNOWN},
        {"TrailingComment", "memory 16 # megabytes\n", "memory", "16"},
        {"TrailingCommentAfterBareKey", "usebios # the card's own\n", "usebios", NO_ARG},
        {"CommentTouchingValue", "memory 16#MB\n", "memory", "16"},
        {"CommentEndsAtLineEnd", "memory 16 # x\ndumprom yes\n", "dumprom", "yes"},
        {"HashInsideDoubleQuotes", "label \"a # b\"\n", "label", "a # b"},
        {"HashInsideSingleQuotes", "label 'a # b'\n", "label", "a # b"},
        // quotes
        {"DoubleQuotedValue", "primary \"10DE_0110_010000\"\n", "primary", "10DE_0110_010000"},
        {"DoubleQuotesKeepBlanks", "label \"two  words\"\n", "label", "two  words"},
        {"SingleQuotesKeepBlanks", "label 'two\twords'\n", "label", "two\twords"},
        {"DoubleQuotesInsideSingle", "label 'say \"hi\"'\n", "label", "say \"hi\""},
        {"SingleQuotesInsideDouble", "label \"it's\"\n", "label", "it's"},
        {"SemicolonInsideQuotes", "label \"a;b\"\n", "label", "a;b"},
        {"BracesInsideQuotes", "label \"{x}\"\n", "label", "{x}"},
        {"NewlineInsideQuotes", "label \"a\nb\"\n", "label", "a\nb"},
        {"CrlfInsideQuotesIsANewline", "label \"a\r\nb\"\r\n", "label", "a\nb"},
        {"QuotedKey", "\"my key\" value\n", "my key", "value"},
        {"QuotedPiecesJoinOneWord", "label ab\"c d\"'e'f\n", "label", "abc def"},
        {"EmptyDoubleQuotedIsAValue", "primary \"\"\n", "primary", ""},
        {"EmptySingleQuotedIsAValue", "primary ''\n", "primary", ""},
        {"EmptyQuotedBeforeAnotherValue", "modes \"\" 640\n", "modes", ""},
        // escapes
        {"EscapedBlank", "label two\\ words\n", "label", "two words"},
        {"EscapedDoubleQuote", "label \\\"x\n", "label", "\"x"},
        {"EscapedQuoteInsideQuotes", "label \"a\\\"b\"\n", "label", "a\"b"},
        {"EscapedBackslash", "path C:\\\\dir\n", "path", "C:\\dir"},
        {"EscapedHash", "label a\\#b\n", "label", "a#b"},
        {"EscapedSemicolon", "label a\\;b\n", "label", "a;b"},
        {"EscapedBrace", "label \\{\n", "label", "{"},
        {"EscapedLetterIsTheLetter", "label \\n\n", "label", "n"},
        // line continuation
        {"ContinuationCarriesTheValue", "memory \\\n   16\n", "memory", "16"},
        {"ContinuationAfterCrlf", "memory \\\r\n 16\r\n", "memory", "16"},
        {"ContinuationJoinsAWord", "mem\\\nory 16\n", "memory", "16"},
        {"ContinuationInsideQuotes", "label \"ab\\\ncd\"\n", "label", "abcd"},
        {"ContinuationBeforeTheKey", "\\\nmemory 16\n", "memory", "16"},
        {"NoContinuationEndsTheParameter", "memory\n16\n", "memory", NO_ARG},
        // ';' separator
        {"SemicolonSeparatesFirst", "memory 16; dumprom true\n", "memory", "16"},
        {"SemicolonSeparatesSecond", "memory 16; dumprom true\n", "dumprom", "true"},
        {"SemicolonEndsAValue", "memory 16;32\n", "memory", "16"},
        {"SemicolonAfterBareKey", "usebios;memory 16\n", "usebios", NO_ARG},
        // CRLF
        {"CrlfValueHasNoCarriageReturn", "memory 16\r\ndumprom true\r\n", "memory", "16"},
        {"CrlfBareKey", "usebios\r\nmemory 16\r\n", "usebios", NO_ARG},
        {"CrlfSecondLine", "usebios\r\nmemory 16\r\n", "memory", "16"},
        // blocks
        {"NestedKeyIsNotTopLevel", "device { memory 16 }\n", "memory", UNKNOWN},
        {"DeeplyNestedKeyIsNotTopLevel", "a { b { memory 16 } }\n", "memory", UNKNOWN},
        {"KeyWithBlockKeepsItsValue", "device 0 { memory 16 }\n", "device", "0"},
        {"KeyWithOnlyABlockHasNoValue", "device { memory 16 }\n", "device", NO_ARG},
        {"TopLevelKeyAfterTheBlock", "device { memory 8 }\nmemory 32\n", "memory", "32"},
        {"BlockGluedToKey", "device{memory 16}memory 32\n", "memory", "32"},
        // damaged text
        {"StrayCloseBraceFirst", "}\nmemory 16\n", "memory", "16"},
        {"StrayCloseBraceAfterValue", "memory 16 }\ndumprom true\n", "memory", "16"},
        {"StrayCloseBraceLaterKey", "memory 16 }\ndumprom true\n", "dumprom", "true"},
        {"UnclosedBlockHidesTheRest", "device {\nmemory 16\n", "memory", UNKNOWN},
        {"UnclosedBlockKeepsItsKey", "device {\nmemory 16\n", "device", NO_ARG},
        {"UnterminatedQuoteTakesWhatWasRead", "label \"abc", "label", "abc"},
        {"UnterminatedQuoteRunsToTheEnd", "label 'abc\nmemory 16\n", "label", "abc\nmemory 16\n"},
        {"UnterminatedQuoteSwallowsLaterKeys", "label 'abc\nmemory 16\n", "memory", UNKNOWN},
        {"BackslashAtTheEnd", "label abc\\", "label", "abc"},
        {"KeylessBlockDropped", "{ memory 16 }\nusebios\n", "memory", UNKNOWN},
        {"AfterKeylessBlock", "{ memory 16 }\nusebios\n", "usebios", NO_ARG},
        // lengths are the driver's business
        {"Value255CharactersKeptWhole", "accelerant " + VALUE_255 + "\n", "accelerant", VALUE_255},
        {"Value4096CharactersKeptWhole", "label " + std::string(4096, 'x') + "\n", "label",
         std::string(4096, 'x')},
    }),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// get_driver_boolean_parameter

enum class Reading { True, False, Unknown, NoArg };

// One line of text for the key dumprom, which the test always asks for, and the way its answer
// should come about.
struct BooleanCase {
  std::string name;
  std::string text;
  // Names the source of the answer and not a bool, because Unknown and NoArg stand for a different
  // bool in each of the two passes.
  Reading expected;
};

std::ostream& operator<<(std::ostream& os, const BooleanCase& row) { return os << row.name; }

// Has no state of its own: the two defaults are made inside the test, so the table needs one row
// for each text and not one for each pair of defaults.
class BooleanLookup : public testing::TestWithParam<BooleanCase> {};

// Each row is read twice with opposite defaults, so a row that expects the
// unknown or no-argument result shows that default coming back, not a
// constant that happens to match it.
TEST_P(BooleanLookup, ReadsThePlatformsWords)
{
  // A reference suffices, since GoogleTest keeps the parameter alive while the test runs.
  const BooleanCase& row = GetParam();
  const DriverSettings settings = DriverSettings::parse(row.text);
  // The first pass has unknown false and no-argument true, the second the reverse. "dumprom maybe"
  // must thus read false and then true, and a bare "dumprom" true and then false.
  for (const bool unknown_value : {false, true}) {
    // Always the opposite of the other default: were the two mixed up in the lookup, both passes
    // would fail, whereas equal defaults would hide the mistake.
    const bool no_arg_value = !unknown_value;
    // Only a starting value: each of the four readings below assigns its own.
    bool expected = false;
    switch (row.expected) {
      case Reading::True:
        expected = true;
        break;
      case Reading::False:
        expected = false;
        break;
      case Reading::Unknown:
        expected = unknown_value;
        break;
      case Reading::NoArg:
        expected = no_arg_value;
        break;
    }
    // The message gives unknown_value alone, as that fixes the no-argument default too and tells
    // which pass failed.
    EXPECT_EQ(settings.boolean_parameter("dumprom", unknown_value, no_arg_value), expected)
        << "text: " << row.text << ", unknown_value " << unknown_value;
  }
}

// Words are matched whole and without regard to case, but not as numbers: "2" and "01" are as
// unknown as "maybe". Quotes are taken off before the match and the blanks inside them are kept,
// so "true" in quotes is true while " true" is unknown. An absent key and a word that is not
// recognised both give the unknown default; the no-argument default is for a key that is there
// with no value. The key itself is matched with its case, so DUMPROM is another key.
INSTANTIATE_TEST_SUITE_P(DriverSettings, BooleanLookup,
                         testing::ValuesIn(std::vector<BooleanCase>{
                             {"One", "dumprom 1", Reading::True},
                             {"True", "dumprom true", Reading::True},
                             {"Yes", "dumprom yes", Reading::True},
                             {"On", "dumprom on", Reading::True},
                             {"Enable", "dumprom enable", Reading::True},
                             {"Enabled", "dumprom enabled", Reading::True},
                             {"Zero", "dumprom 0", Reading::False},
                             {"False", "dumprom false", Reading::False},
                             {"No", "dumprom no", Reading::False},
                             {"Off", "dumprom off", Reading::False},
                             {"Disable", "dumprom disable", Reading::False},
                             {"Disabled", "dumprom disabled", Reading::False},
                             {"UpperTrue", "dumprom TRUE", Reading::True},
                             {"MixedYes", "dumprom yEs", Reading::True},
                             {"UpperEnabled", "dumprom ENABLED", Reading::True},
                             {"UpperFalse", "dumprom FALSE", Reading::False},
                             {"MixedOff", "dumprom oFF", Reading::False},
                             {"MixedDisabled", "dumprom Disabled", Reading::False},
                             {"QuotedTrue", "dumprom \"true\"", Reading::True},
                             {"FirstValueDecides", "dumprom off on", Reading::False},
                             {"FirstOccurrenceDecides", "dumprom no\ndumprom yes", Reading::False},
                             {"UnknownWord", "dumprom maybe", Reading::Unknown},
                             {"OtherNumber", "dumprom 2", Reading::Unknown},
                             {"WordWithTrailingText", "dumprom truee", Reading::Unknown},
                             {"WordWithLeadingZero", "dumprom 01", Reading::Unknown},
                             {"QuotedBlanksAroundWord", "dumprom \" true\"", Reading::Unknown},
                             {"EmptyQuotedValue", "dumprom \"\"", Reading::Unknown},
                             {"KeyWithoutValue", "dumprom", Reading::NoArg},
                             {"KeyWithoutValueThenComment", "dumprom # off", Reading::NoArg},
                             {"AbsentKey", "usebios true", Reading::Unknown},
                             {"KeyCaseMatters", "DUMPROM true", Reading::Unknown},
                             {"OnlyNestedKey", "card { dumprom true }", Reading::Unknown},
                         }),
                         [](const testing::TestParamInfo<BooleanCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The tree: keys, values and blocks, rendered as one line so a failure shows
// the whole structure. A parameter is name[value,...] with " {...}" for its
// block; parameters are separated by "; ".

std::string render(const std::vector<DriverParameter>& parameters)
{
  // Built depth first and in stored order, so a parameter in the wrong place or at the wrong level
  // changes the text.
  std::string out;
  for (const DriverParameter& parameter : parameters) {
    // Put before a parameter and not after it, so a list never ends in a separator: two of them
    // read "memory[16]; memory[32]".
    if (!out.empty())
      out += "; ";
    out += parameter.name;
    // The brackets depend on the number of values and not on their text: a bare label reads
    // "label", while label with one empty value reads "label[]".
    if (!parameter.values.empty()) {
      out += '[';
      for (size_t i = 0; i < parameter.values.size(); ++i) {
        // Values are joined without quoting, so one value "1,2" would look like the two values 1
        // and 2. Rows for this table should keep commas out of their values.
        if (i > 0)
          out += ',';
        out += parameter.values[i];
      }
      out += ']';
    }
    // A block with nothing in it prints like no block at all, which is why the row for "device {
    // }" expects a plain "device". Each level of nesting takes one call of this function, so it
    // suits the small trees of the table and not the million levels of the size test further down.
    if (!parameter.parameters.empty())
      out += " {" + render(parameter.parameters) + "}";
  }
  return out;
}

struct TreeCase {
  std::string name;
  std::string text;
  // In render's notation, to be matched in full: "device 0 {\n  memory 16\n  usebios\n}\n" becomes
  // "device[0] {memory[16]; usebios}".
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const TreeCase& row) { return os << row.name; }

// Checks the structure itself, which the lookups cannot show: later duplicates, values after the
// first, and the contents of blocks.
class ParameterTree : public testing::TestWithParam<TreeCase> {};

TEST_P(ParameterTree, HoldsEveryParameterInOrder)
{
  const TreeCase& row = GetParam();
  // The parsed settings are a temporary that lasts to the end of the full expression, so render
  // can walk their tree; what it returns is a string of its own.
  EXPECT_EQ(render(DriverSettings::parse(row.text).parameters()), row.expected) << "text: " << row.text;
}

// Some rows turn on what a brace belongs to. A second block after the same key adds to the first,
// so "a { x 1 } { y 2 }" holds x and y. A block without a key goes with all that is nested in it,
// but its parent carries on: in "a { { x 1 } y 2 }" only y is left. An open quote takes the
// closing brace as text, so b's value in the last row is "c }" with the newline, and the block
// ends with the text.
INSTANTIATE_TEST_SUITE_P(
    DriverSettings, ParameterTree,
    testing::ValuesIn(std::vector<TreeCase>{
        {"OnlyCommentsAndBlankLines", "# zelk\n\n   \n\t# end\n", ""},
        {"TypicalFile",
         "# zelk.settings\n"
         "accelerant zelk.accelerant\n"
         "primary \"10DE_0110_010000\"\n"
         "memory 16\n"
         "dumprom true\n"
         "usebios\n",
         "accelerant[zelk.accelerant]; primary[10DE_0110_010000]; memory[16]; dumprom[true]; "
         "usebios"},
        {"SeveralValues", "mode 1024 768 32 60\n", "mode[1024,768,32,60]"},
        {"DuplicatesAllKept", "memory 16\nmemory 32\n", "memory[16]; memory[32]"},
        {"SemicolonsAndEmptyParameters", ";;memory 16;;dumprom on;\n", "memory[16]; dumprom[on]"},
        {"ContinuedOverSeveralLines", "mode 1024 \\\n  768 \\\n  32\nmemory 16\n",
         "mode[1024,768,32]; memory[16]"},
        {"Block", "device 0 {\n  memory 16\n  usebios\n}\n", "device[0] {memory[16]; usebios}"},
        {"BlockOnOneLine", "device { memory 16; usebios }", "device {memory[16]; usebios}"},
        {"BraceOnTheNextLine", "device\n{\n  memory 16\n}\n", "device {memory[16]}"},
        {"NestedBlocks", "card 0 {\n head 1 {\n  mode 1024 768 { refresh 60 }\n }\n pgm_panel\n}\n",
         "card[0] {head[1] {mode[1024,768] {refresh[60]}}; pgm_panel}"},
        {"SiblingBlocks", "a { x 1 }\nb { y 2 }\n", "a {x[1]}; b {y[2]}"},
        {"SecondBlockJoinsTheFirst", "a { x 1 } { y 2 }\n", "a {x[1]; y[2]}"},
        {"EmptyBlock", "device { }\nmemory 16\n", "device; memory[16]"},
        {"StrayCloseBracesDropped", "}} memory 16 }\n}dumprom\n", "memory[16]; dumprom"},
        {"UnclosedBlocksEndAtTheEnd", "a {\n b {\n  c 1\n", "a {b {c[1]}}"},
        {"KeylessBlockDroppedWithItsContents", "{ x 1 { y 2 } }\nz 3\n", "z[3]"},
        {"KeylessBlockInsideABlock", "a { { x 1 } y 2 }\n", "a {y[2]}"},
        {"UnterminatedQuoteInABlock", "a { b \"c }\n", "a {b[c }\n]}"},
    }),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// What the parser tolerated, with the line where each damage starts.

struct DiagnosticCase {
  // Used for the test's name, as in the other tables: letters, digits and underscores, with no
  // repeats.
  std::string name;
  std::string text;
  // The full list in the order of reporting; an empty list says that the text must parse without a
  // remark.
  std::vector<DriverSettingsDiagnostic> expected;
};

std::ostream& operator<<(std::ostream& os, const DiagnosticCase& row) { return os << row.name; }

// Looks at the reports alone; what is kept of the same kinds of damage is checked by the lookup
// and tree tables.
class ParserDiagnostics : public testing::TestWithParam<DiagnosticCase> {};

TEST_P(ParserDiagnostics, NameWhatWasToleratedAndWhere)
{
  const DiagnosticCase& row = GetParam();
  // Vectors are equal when they have the same length and equal elements in the same order, so an
  // extra report fails the row just as a missing one does. Rewording a message in the parser means
  // changing it here too.
  EXPECT_EQ(DriverSettings::parse(row.text).diagnostics(), row.expected) << "text: " << row.text;
}

INSTANTIATE_TEST_SUITE_P(
    DriverSettings, ParserDiagnostics,
    testing::ValuesIn(std::vector<DiagnosticCase>{
        {"CleanFileHasNone",
         "# c\nmemory 16; usebios\ndevice {\n x \"{\" '}' \\} \\\n y\n}\r\nlabel \"\"\n",
         {}},
        {"StrayCloseBrace", "memory 16\n  }\n", {{2, "'}' without an open block ignored"}}},
        {"UnclosedBlocksInnermostFirst",
         "a {\nb {\nc 1\n",
         {{2, "block not closed before the end of the text"},
          {1, "block not closed before the end of the text"}}},
        {"UnterminatedDoubleQuote",
         "memory 16\nlabel \"abc\ndef",
         {{2, "quote \" not closed before the end of the text"}}},
        {"UnterminatedSingleQuote", "label 'abc", {{1, "quote ' not closed before the end of the text"}}},
        {"BackslashAtTheEnd", "\nlabel abc\\", {{2, "backslash at the end of the text dropped"}}},
        {"KeylessBlock", "\n\n{ x 1 }\n", {{3, "block without a parameter before it dropped"}}},
        {"ByteOrderMark",
         "\xEF\xBB\xBFmemory 16\n",
         {{1, "byte-order mark at the start of the text read as part of the first key"}}},
        {"ByteOrderMarkPastTheStartIsText", "label \xEF\xBB\xBF\n", {}},
    }),
    [](const testing::TestParamInfo<DiagnosticCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Size: a long file and a deep one.

TEST(DriverSettingsSize, LongFileKeepsEveryParameter)
{
  // Ten keys share a comment line, so the text has 5000 parameters and 500 lines that must add
  // none.
  constexpr int COUNT = 5000;
  std::string text;
  for (int i = 0; i < COUNT; ++i) {
    if (i % 10 == 0)
      text += "# group " + std::to_string(i / 10) + "\n";
    // The number is in both key and value, so a lookup that lands on a neighbour returns a visibly
    // wrong text.
    text += "key" + std::to_string(i) + " value" + std::to_string(i);
    // Even lines end in a comment and a bare newline, odd ones in CRLF. A comment or carriage
    // return left on a value would make the comparison below fail.
    text += (i % 2 == 0) ? " # even\n" : "\r\n";
  }
  const DriverSettings settings = DriverSettings::parse(text);
  // Stops the test here when the count is wrong, before up to 5000 lookups each add a failure of
  // their own.
  ASSERT_EQ(settings.parameters().size(), static_cast<size_t>(COUNT));
  EXPECT_TRUE(settings.diagnostics().empty());
  // Many keys are the start of others, such as key1, key10 and key100, so this also shows at scale
  // that a key is matched whole.
  for (int i = 0; i < COUNT; ++i) {
    const std::string key = "key" + std::to_string(i);
    EXPECT_EQ(settings.parameter(key, UNKNOWN, NO_ARG), "value" + std::to_string(i)) << key;
  }
}

TEST(DriverSettingsSize, DeeplyNestedBlocksParseAndTearDown)
{
  // Deep enough that one stack frame for each level would be expected to exhaust a usual thread
  // stack, so parsing and destruction must both manage without recursion.
  constexpr size_t DEPTH = 1000000;
  std::string text;
  for (size_t i = 0; i < DEPTH; ++i)
    text += "a{";
  // The innermost block holds this one parameter, giving the walk below a name to stop at other
  // than "a".
  text += "leaf 1";
  text += std::string(DEPTH, '}');
  // Stands after the last closing brace, so finding it at the top level proves that every block
  // was closed again.
  text += "\nafter 2\n";
  {
    // Lives in an inner scope so that its destruction is part of the test and happens at a known
    // place.
    const DriverSettings settings = DriverSettings::parse(text);
    EXPECT_TRUE(settings.diagnostics().empty());
    EXPECT_STREQ(settings.parameter("after", UNKNOWN, NO_ARG), "2");
    // The leaf exists, but a million levels down: a lookup by key sees the top level alone.
    EXPECT_STREQ(settings.parameter("leaf", UNKNOWN, NO_ARG), UNKNOWN);
    // Points into the tree owned by settings, so it must not be used beyond this scope.
    const DriverParameter* level = settings.find("a");
    size_t depth = 0;
    // Steps down through the first child of each block and counts the levels named "a". It ends at
    // the leaf, or with null if a block turns out empty too early.
    while (level != nullptr && level->name == "a") {
      ++depth;
      level = level->parameters.empty() ? nullptr : &level->parameters.front();
    }
    // The count alone does not show what ended the walk, so the next two checks make sure that it
    // was the leaf and not an empty block.
    EXPECT_EQ(depth, DEPTH);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->name, "leaf");
  }  // leaving the scope tears the tree down; a recursive teardown would overflow the stack
}

// Where each key stands, for a reader that names the line: a continued or
// quoted line break moves the next key down, a comment does not hide one.
TEST(DriverSettingsLines, EveryKeyKnowsItsLine)
{
  const DriverSettings settings = DriverSettings::parse(
      "# c\nmemory 16; usebios\nlabel \"a\nb\" primary \\\n x\n\n  device {\n  x 1 }\n");
  std::vector<std::string> lines;
  for (const DriverParameter& p : settings.parameters()) {
    lines.push_back(p.name + "@" + std::to_string(p.line));
    // One level of children is enough for this text; deeper blocks would be left out of the list
    // without notice.
    for (const DriverParameter& child : p.parameters)
      lines.push_back(p.name + "." + child.name + "@" + std::to_string(child.line));
  }
  // Asks for exactly these entries in this order, so a value wrongly taken for a key would fail it
  // as well.
  EXPECT_THAT(lines, testing::ElementsAre("memory@2", "usebios@2", "label@3", "device@7", "device.x@8"));
}

TEST(DriverSettingsSize, MovedSettingsKeepTheirParameters)
{
  // The source of the move; after the assignment it is not read again, as nothing here depends on
  // what a moved-from object holds.
  DriverSettings settings = DriverSettings::parse("memory 16\n");
  DriverSettings other = DriverSettings::parse("a { b { c } }\n}\n");
  other = std::move(settings);
  EXPECT_STREQ(other.parameter("memory", UNKNOWN, NO_ARG), "16");
  // The old tree must be gone and not merged with the new one, and the check after this asks the
  // same of the old diagnostic.
  EXPECT_EQ(other.find("a"), nullptr);
  EXPECT_TRUE(other.diagnostics().empty());
}

// ---------------------------------------------------------------------------
// load_driver_settings reads the file from disk.

class SettingsFileOnDisk : public testing::Test {
 protected:
  // Runs before each test of the fixture, so each one starts with an empty directory, the one
  // before having removed its own.
  void SetUp() override
  {
    // The process id keeps test processes that run side by side out of each other's directories.
    // Within one process the tests run in turn, so they can share the name.
    dir_ = std::filesystem::path(testing::TempDir()) / ("driver_settings_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory with all it contains, including the subdirectory that the
  // unreadable-file test makes.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Puts a file into the test's directory and returns its full path, ready for parse_file.
  std::string write(const std::string& name, const std::string& text)
  {
    const std::filesystem::path path = dir_ / name;
    // Binary mode keeps "\r\n" and NUL bytes as given on any platform. The stream is a temporary,
    // so it is flushed and closed at the end of this statement, before the caller opens the file
    // to read it.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(SettingsFileOnDisk, ParsesTheFile)
{
  // Both lines end in CRLF, so the exact comparisons below also show that no carriage return
  // reaches a value read from disk.
  const std::string path =
      write("zelk.settings", "accelerant zelk.accelerant\r\nprimary \"10DE_0110_010000\"\r\n");
  Result<DriverSettings> settings = DriverSettings::parse_file(path);
  // Must be an ASSERT: the lines below reach through the result, which holds settings only on
  // success.
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_STREQ(settings->parameter("accelerant", UNKNOWN, NO_ARG), "zelk.accelerant");
  EXPECT_STREQ(settings->parameter("primary", UNKNOWN, NO_ARG), "10DE_0110_010000");
}

TEST_F(SettingsFileOnDisk, EmptyFileIsAFileWithoutKeys)
{
  // An empty file is a success with no parameters, unlike a missing one, which is an error: a
  // caller can tell the two apart.
  Result<DriverSettings> settings = DriverSettings::parse_file(write("zelk.settings", ""));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE(settings->parameters().empty());
}

TEST_F(SettingsFileOnDisk, FileWithANulByteIsReadToTheEnd)
{
  // The length is given because a plain literal would stop at the NUL: "label a", the NUL, "b" and
  // a newline make 10 bytes, and "memory 16\n" another 10.
  Result<DriverSettings> settings =
      DriverSettings::parse_file(write("zelk.settings", std::string("label a\0b\nmemory 16\n", 20)));
  ASSERT_TRUE(settings) << settings.error().message();
  // Read from the stored std::string, whose length counts the NUL. Through a C string the value
  // would seem to end after "a", and a cut would go unnoticed.
  EXPECT_EQ(settings->find("label")->values.front(), std::string("a\0b", 3));
  EXPECT_STREQ(settings->parameter("memory", UNKNOWN, NO_ARG), "16");
}

// A path that parse_file cannot read as a file, be it because nothing is there or because it is a
// directory.
struct UnreadableCase {
  std::string name;
  std::string path;  // relative to the fixture's directory
};

std::ostream& operator<<(std::ostream& os, const UnreadableCase& row) { return os << row.name; }

// Takes the temporary directory from the disk fixture and adds just the parameter interface:
// TestWithParam would bring in testing::Test a second time.
class UnreadableSettingsFile : public SettingsFileOnDisk,
                               public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableSettingsFile, FailsNamingTheFile)
{
  // Made for every row, though only the Directory row points at it; the other two name paths that
  // are never created.
  std::filesystem::create_directories(dir_ / "subdir");
  const std::string path = (dir_ / GetParam().path).string();
  Result<DriverSettings> settings = DriverSettings::parse_file(path);
  ASSERT_FALSE(settings);
  // The error names the path just as it was passed in, so whoever reports it can show which file
  // was meant.
  EXPECT_EQ(settings.error().where, path);
  // Only the start is fixed; the reason after the colon is left open, as its wording may depend on
  // the system.
  EXPECT_THAT(settings.error().message(), testing::StartsWith(path + ": "));
}

// The rows can fail at different steps: a missing file or directory fails when opened, while on
// Linux a directory can be opened for reading and fails only when it is read.
INSTANTIATE_TEST_SUITE_P(DriverSettings, UnreadableSettingsFile,
                         testing::ValuesIn(std::vector<UnreadableCase>{
                             {"MissingFile", "zelk.settings"},
                             {"MissingDirectory", "nowhere/zelk.settings"},
                             {"Directory", "subdir"},
                         }),
                         [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim
