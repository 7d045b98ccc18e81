/*
 * Checks how `parse_manifest` turns JSON text into a search manifest or an error text. Two tests
 * look at the parsed fields, for the object form and the positional array form. Two tables then
 * hold texts that must be accepted or refused, and a last test looks at the position given for a
 * repeated key. Refusals are matched by a fragment of the message, so the wording around that
 * fragment may change freely.
 */
#include "zorvik/search_protocol/search_protocol.hpp"

#include <gtest/gtest.h>

using namespace zorvik::search_protocol;

namespace {

TEST(Manifest, HostFormIsReadWhole) {
    auto m = parse_manifest(
        R"({"v":1,"root":"/r","mask":"*.rs","exclude":".git","follow_symlinks":true,)"
        R"("content":{"query":"q","mode":"regex","case_sensitive":true,"whole_word":true,"negative":true},)"
        R"("skip_paths":["/r/a","/r/b"],"log_path":"/tmp/x/log"})");
    // ASSERT ends the test here, because the lines below read through `m`. The streamed
    // `m.error()` is evaluated only when the assertion fails, which is when an error exists.
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->root, "/r");
    EXPECT_EQ(m->mask, "*.rs");
    EXPECT_EQ(m->exclude, ".git");
    EXPECT_TRUE(m->follow_symlinks);
    ASSERT_TRUE(m->content);
    EXPECT_EQ(m->content->query, "q");
    EXPECT_EQ(m->content->mode, SearchMode::Regex);
    EXPECT_TRUE(m->content->case_sensitive && m->content->whole_word && m->content->negative);
    EXPECT_EQ(m->skip_paths, (std::vector<std::string>{"/r/a", "/r/b"}));
    EXPECT_EQ(m->log_path, "/tmp/x/log");
}

TEST(Manifest, DefaultsAndArrayForm) {
    auto only_root = parse_manifest(R"({"root":"/r"})");
    ASSERT_TRUE(only_root);
    EXPECT_EQ(only_root->v, 1u);
    EXPECT_TRUE(only_root->mask.empty() && only_root->exclude.empty());
    EXPECT_FALSE(only_root->follow_symlinks || only_root->content || only_root->log_path);

    // Array elements are matched by position: v, root, mask, exclude, follow_symlinks, content.
    // The nested content array works the same way, so "x" is the query and "hex" the mode.
    // Elements left off the end take their defaults.
    auto arr = parse_manifest(R"([7,"/r","*.c","",false,["x","hex"]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->v, 7u);
    EXPECT_EQ(arr->mask, "*.c");
    ASSERT_TRUE(arr->content);
    EXPECT_EQ(arr->content->mode, SearchMode::Hex);
    EXPECT_FALSE(arr->content->case_sensitive);
}

TEST(Manifest, AcceptTable) {
    // 4294967295 is the largest u32, and -0 still counts as zero. Unknown keys are skipped with
    // their nested values, null stands for an absent optional field, and whitespace around the
    // document is allowed.
    const char* ok[] = {
        R"({"root":"/r","v":7})",
        R"({"root":"/r","v":4294967295})",
        R"({"root":"/r","v":-0})",
        R"({"root":"/r","content":null,"log_path":null})",
        R"({"extra":[1,{"a":[null]}],"root":"/r","more":{"x":{"y":1}}})",
        R"({"root":"/r","content":{"mode":"literal","query":"q","other":[1,2]}})",
        "  {\"root\":\"/r\"}  \n\t",
        R"({"root":"/r/\u00e9 x"})",
    };
    for (const char* text : ok) {
        auto m = parse_manifest(text);
        EXPECT_TRUE(m) << text << ": " << m.error();
    }
}

TEST(Manifest, RefuseTable) {
    struct Case {
        const char* text;
        const char* says;  // part of the description
    };
    const Case bad[] = {
        {R"({"mask":"*"})", "missing field `root`"},
        {R"({"root":"/r","root":"/s"})", "duplicate field `root`"},
        {R"({"root":"/r","content":{"query":"a","query":"b","mode":"literal"}})", "duplicate field `query`"},
        {R"({"root":"/r","v":-1})", "expected u32"},
        {R"({"root":"/r","v":4294967296})", "expected u32"},
        {R"({"root":"/r","v":1.5})", "floating point"},
        {R"({"root":"/r","v":1e0})", "floating point"},
        {R"({"root":"/r","mask":null})", "invalid type: null"},
        {R"({"root":5})", "invalid type: integer"},
        {R"({"root":"/r","follow_symlinks":"yes"})", "expected a boolean"},
        {R"({"root":"/r","skip_paths":"/r/a"})", "invalid type"},
        {R"({"root":"/r","skip_paths":[1]})", "invalid type"},
        {R"({"root":"/r","content":{"query":"q"}})", "missing field `mode`"},
        {R"({"root":"/r","content":{"mode":"literal"}})", "missing field `query`"},
        {R"({"root":"/r","content":{"query":"q","mode":"glob"}})", "unknown variant `glob`"},
        {R"({"root":"/r","content":"q"})", "invalid type"},
        {R"({"root":"/r"} x)", "line 1, column"},
        {R"({"root":"/r"}{})", "line 1, column"},
        {"{\"root\":\n\"/r\",,}", "line 2, column"},
        {R"("just a string")", "expected struct SearchManifest"},
        {R"([1])", "invalid length 1"},
        {R"([1,"/r","","",false,null,[],null,9])", "trailing elements"},
        {"", "line 1, column 1"},
        {R"({"root":"/r\u0000/x"})", "`root` holds a zero byte"},
        {R"(["/r\u0000"])", "invalid type"},
        {R"([1,"/r\u0000"])", "`root` holds a zero byte"},
        {R"({"root":"/r","log_path":"/tmp/log\u0000x"})", "`log_path` holds a zero byte"},
    };
    for (const auto& c : bad) {
        auto m = parse_manifest(c.text);
        // This must stop the test, since `m.error()` may be read only when parsing failed.
        ASSERT_FALSE(m) << c.text;
        EXPECT_NE(m.error().find(c.says), std::string::npos) << c.text << " -> " << m.error();
    }
}

TEST(Manifest, SemanticFaultsNameTheirPosition) {
    // The second `root` stands after the newline, so the reported line must be 2, where the repeat
    // is, and not 1, where the object starts.
    auto m = parse_manifest("{\"root\":\"/r\",\n  \"root\":\"/s\"}");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("at line 2 column"), std::string::npos) << m.error();
}

}  // namespace
