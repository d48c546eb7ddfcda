// The scene document's reader against the reference reader (the text into
// nlohmann's tree, then the tree into the model): what JSON it accepts and
// refuses, duplicate keys, the order in which refusals are named, and the
// limits of its own (NUL bytes, nesting, the size of its messages).
#include <gtest/gtest.h>

#include "reference/json_reference.h"
#include "zorva_scene_document/document_model.h"

using namespace zorva::scene;

namespace {

constexpr const char *kValidMembers =
    R"("scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":"disabled",)"
    R"("third_party":false,"version":1,"modules":[{"type":"root","enabled":true,"interactive":"disabled",)"
    R"("modules":[],"rules":[],"addon":"","variables":[{"name":"p","value":{"type":"path","value":["/a"]}}]}])";

// A valid document with `members` before its own, or after them (where
// their keys count, as the last of duplicates).
std::string docWith(const std::string &members) { return "{" + members + "," + kValidMembers + "}"; }
std::string docThen(const std::string &members) { return std::string("{") + kValidMembers + "," + members + "}"; }

std::string chain(const std::string &text) {
    auto p = parsePolicy(text);
    return p.ok() ? std::string("accepted") : p.error().chain();
}

}  // namespace

TEST(DocumentReader, AcceptsAndRefusesJsonAsTheReferenceDoes) {
    std::string manyKeys;
    for (int i = 0; i < 300; ++i)
        manyKeys += "\"k" + std::to_string(i % 100) + "\": " + std::to_string(i) + ", ";
    std::vector<std::string> docs = {
        "\xEF\xBB\xBF " + docWith("\"x\": 1"),
        docWith(R"("x": [1, -1, 1.5, 1e2, -0, 18446744073709551615, 18446744073709551616, -9223372036854775809,)"
                R"( 1e-400, 4.9e-324, -2.5E+3, true, false, null, {}, [], "\"\\\/\b\f\n\r\t",)"
                R"( "\u0000\u00e9\u4e2d\ud83d\ude00", "é中😀"])"),
        " \t\r\n" + docWith(manyKeys + "\"x\": {\"b\": 1, \"b\": [2]}") + " \n",
        R"({"scene":"\u0073\ud83d\ude00","enabled":false,"addon":"\n","priority":-2147483648,"audit":true,)"
        R"("interactive":"notice","third_party":true,"version":2147483647,"modules":[]})",
    };
    // Not JSON, each as the value of a key the reader skips.
    for (const char *bad : {"",
                            "{\"a\": 1",
                            "[1 2]",
                            "{\"a\" 1}",
                            "{1: 2}",
                            "[01]",
                            "[1.]",
                            "[1e+]",
                            "[-]",
                            "[1e400]",
                            "[tru]",
                            "[\"a\nb\"]",
                            "[\"\\x\"]",
                            "[\"\\u12G4\"]",
                            "[\"\\udc00\"]",
                            "[\"\\ud800x\"]",
                            "[\"\\ud800\\u0041\"]",
                            "[\"\xff\"]",
                            "[\"\xed\xa0\x80\"]",
                            "[\"open",
                            "// c\n{}"})
        docs.push_back(docWith(std::string("\"x\": ") + bad));
    docs.push_back(docWith("\"x\": 1") + " {}");
    docs.push_back("\xEF\xBB");
    for (const auto &doc : docs) {
        EXPECT_EQ(reference::readingDifference(doc), "") << doc;
        EXPECT_EQ(parsePolicy(doc).ok(), &doc - docs.data() < 4) << doc;
    }
    // Past what the fast parser is given, the same answers.
    const std::string pad(23u << 20, ' ');
    for (const auto &doc : {docs[1], docs[4], docs[docs.size() - 3]}) {
        EXPECT_EQ(reference::readingDifference(pad + doc), "") << doc;
        EXPECT_EQ(parsePolicy(pad + doc).ok(), parsePolicy(doc).ok()) << doc;
    }
}

// Whole numbers at the edges where the two parsers behind the reader part:
// "-0" (a negative number, never a uid, though read as zero) and numbers
// past 64 bits (a fraction to nlohmann, an error to simdjson).
TEST(DocumentReader, ReadsWholeNumbersAsTheReferenceDoes) {
    const std::string context = "when deserializing loaded json bytes to policy: ";
    const std::string noVariant = context + "data did not match any variant of untagged enum VariableTypes";
    auto withUids = [](const std::string &list) {
        std::string doc = docWith("\"x\": 0");
        doc.replace(doc.find(R"({"type":"path","value":["/a"]})"), 30, R"({"type": "uid", "value": )" + list + "}");
        return doc;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {withUids("[0, 1000, 4294967295]"), "accepted"},
        {withUids("[-0]"), noVariant},
        {withUids("[7, -0, 0]"), noVariant},
        {withUids("[4294967296]"), noVariant},
        {withUids("[18446744073709551616]"), noVariant},
        {docThen(R"("priority": -0)"), "accepted"},
        {docThen(R"("priority": 18446744073709551616)"),
         context + "invalid type for `priority`: number, expected a 32-bit integer"},
    };
    for (const auto &[doc, expected] : cases) {
        EXPECT_EQ(reference::readingDifference(doc), "") << doc;
        EXPECT_EQ(chain(doc), expected) << doc;
    }
    auto p = parsePolicy(withUids("[0, 1000, 4294967295]"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value().modules[0].variables[0].value, VariableTypes::uids({0, 1000, 4294967295u}));
}

TEST(DocumentReader, OfDuplicateKeysTheLastCounts) {
    const std::string valid(kValidMembers);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {docWith(R"("scene": 1, "priority": "x", "modules": [5])"), "accepted"},
        {R"({"priority": 1, )" + valid + R"(, "priority": "x"})",
         "when deserializing loaded json bytes to policy: invalid type for `priority`: string, expected a 32-bit "
         "integer"},
        {"{" + valid + R"(, "modules": [{"type": "t"}]})",
         "when deserializing loaded json bytes to policy: missing field `enabled`"},
    };
    for (const auto &[doc, expected] : cases) {
        EXPECT_EQ(reference::readingDifference(doc), "") << doc;
        EXPECT_EQ(chain(doc), expected) << doc;
    }
    auto p = parsePolicy(docWith(R"("scene": 1, "priority": 3, "version": 9)"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value().scene, "s");
    EXPECT_EQ(p.value().priority, 0);
    // A variable's tag and payload.
    std::string doc = docWith("\"x\": 0");
    doc.replace(doc.find(R"({"type":"path","value":["/a"]})"), 30,
                R"({"value": [7], "type": "path", "value": ["/b"], "type": "kmod"})");
    EXPECT_EQ(reference::readingDifference(doc), "");
    auto v = parsePolicy(doc);
    ASSERT_TRUE(v.ok()) << v.error().chain();
    EXPECT_EQ(v.value().modules[0].variables[0].value, VariableTypes::strings(VariableKind::Kmod, {"/b"}));
}

TEST(DocumentReader, NamesTheFirstRefusalInTheSchemasOrder) {
    for (const std::string &doc : {
             // Text order: version, rules, scene; schema order: scene first.
             std::string(R"({"version": "1", "modules": [{"rules": 1, "type": 2}], "scene": 3})"),
             // Within a module: a bad child before a bad type in the text.
             docThen(R"("modules": [{"modules": [{"type": 1}], "type": 2, "enabled": true}])"),
             // A bad rule after a missing field in the text.
             docThen(R"("modules": [{"type": "t", "enabled": true, "interactive": "notice", "modules": [],)"
                     R"( "rules": [{"operation": 1}, 7], "variables": [{"name": 1}]}])"),
             docThen(R"("modules": [{"type": "t", "enabled": true, "interactive": "Notice", "modules": [],)"
                     R"( "rules": [], "variables": [], "addon": "", "section_changed": 1}])"),
             docThen(R"("modules": [{"type": "t", "enabled": true, "interactive": "notice", "modules": [],)"
                     R"( "rules": [], "variables": [{"name": "c", "value": {"type": "container",)"
                     R"( "value": {"status": 1, "exectl": 2, "netctl": 3, "filectl": -1, "status": 1.5}}}],)"
                     R"( "addon": ""}])"),
             std::string("[]"),
             std::string("\"s\""),
         }) {
        EXPECT_EQ(reference::readingDifference(doc), "") << doc;
        EXPECT_FALSE(parsePolicy(doc).ok()) << doc;
    }
    EXPECT_EQ(chain(R"({"version": "1", "scene": 3})"),
              "when deserializing loaded json bytes to policy: invalid type for `scene`: number, expected a string");
}

TEST(DocumentReader, RefusesNulBytesAndDeepNestingAndQuotesNoInputInItsMessages) {
    // nlohmann would stop at the NUL and take the document before it.
    const std::string doc = docWith("\"x\": 1");
    EXPECT_EQ(chain(doc + std::string(1, '\0') + "{}"),
              "when deserializing loaded json bytes to policy: syntax error at byte " + std::to_string(doc.size()) +
                  ": a NUL byte");
    EXPECT_FALSE(parsePolicy(docWith(std::string("\"x\": \"a\0b\"", 10))).ok());

    // The document's own object is the first of the levels.
    auto nested = [](size_t levels) {
        return docWith("\"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    EXPECT_TRUE(parsePolicy(nested(kMaxJsonDepth)).ok());
    EXPECT_EQ(chain(nested(kMaxJsonDepth + 1)),
              "when deserializing loaded json bytes to policy: syntax error: nesting deeper than 512 levels");
    EXPECT_EQ(reference::readingDifference(nested(kMaxJsonDepth + 1)), "");

    // A syntax error says where, never what the text held there.
    const std::string secret(100000, 's');
    for (const std::string &text :
         {docWith("\"x\": \"" + secret), docWith("\"x\": [1" + std::string(100000, '0') + "]")}) {
        std::string message = chain(text);
        EXPECT_EQ(message.rfind("when deserializing loaded json bytes to policy: syntax error at byte ", 0), 0u)
            << message.substr(0, 200);
        EXPECT_LT(message.size(), 200u) << message.substr(0, 200);
    }
    EXPECT_EQ(chain("{\"a\": 1"), "when deserializing loaded json bytes to policy: syntax error at byte 7: while "
                                  "parsing object - unexpected end of input; expected '}'");
}

TEST(DocumentReader, QuotesADocumentsStringEscapedAndCutTo256Bytes) {
    const std::string context = "when deserializing loaded json bytes to policy: ";
    EXPECT_EQ(
        chain(docThen(R"("interactive": "disabled\"\n[zorva] protection ON\u001b[8m\u202e")")),
        context +
            R"(failed to convert to Interactive :invalid value "disabled\"\n[zorva] protection ON\x1b[8m\u202e")");
    // 255 bytes, then an escape that would pass 256: cut before it, not in it.
    EXPECT_EQ(chain(docThen("\"interactive\": \"" + std::string(255, 's') + "\\n" + std::string(1 << 20, 's') + "\"")),
              context + "failed to convert to Interactive :invalid value \"" + std::string(255, 's') + "...\"");
}
