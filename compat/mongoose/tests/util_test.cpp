/* Helpers as tables: URL decoding, query variables, globs, sane paths, base64 and JSON against
 * Python on the same texts, the printf conversions, timers on a manual clock, head parsing. */

#include "host_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

using mg_test::run_command;

namespace {

// Copies the slice by its length, so bytes after it and NULs inside it are handled correctly. A
// null buf is expected to come with len 0, since the count is used as given.
std::string str(struct mg_str s) {
    return std::string(s.buf == nullptr ? "" : s.buf, s.len);
}

// The script travels inside single shell quotes, so it must not contain a single quote itself;
// Python strings in it use double quotes. A non-zero exit is recorded as a failure, but the output
// is still returned and the test goes on.
std::string python(const std::string& script) {
    std::string out;
    std::string command = "/usr/bin/python3 -c '" + script + "'";
    EXPECT_EQ(run_command(command, &out), 0) << script;
    return out;
}

// For a result of -1 the out field is not compared. It is a std::string rather than a C string so
// that a decoded NUL can be part of the expected text.
struct DecodeCase {
    std::string in;
    int form;
    size_t dst_len;
    int result;
    std::string out;
};

// dst_len counts the terminator: "abc" fits in 4 bytes, "abcd" would need 5 and gives -1, and the
// empty text still needs 1. A plus sign becomes a space only when form is set. Cut-off or non-hex
// escapes refuse the whole text, while %00 is decoded like other bytes.
TEST(UrlDecode, EscapesPlusSignsAndBufferSizes) {
    const std::vector<DecodeCase> cases = {
        {"abc", 0, 16, 3, "abc"},
        {"a%20b", 0, 16, 3, "a b"},
        {"a+b", 1, 16, 3, "a b"},
        {"a+b", 0, 16, 3, "a+b"},
        {"%41%6a%7E", 0, 16, 3, "Aj~"},
        {"%zz", 0, 16, -1, ""},
        {"%4", 0, 16, -1, ""},
        {"%", 0, 16, -1, ""},
        {"abc", 0, 4, 3, "abc"},
        {"abcd", 0, 4, -1, ""},
        {"", 0, 1, 0, ""},
        {"%00x", 0, 16, 2, std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        char dst[32];
        // The filler makes the terminator check below meaningful: dst[r] is zero only if the
        // decoder wrote it.
        memset(dst, '#', sizeof(dst));
        int r = mg_url_decode(c.in.data(), c.in.size(), dst, c.dst_len, c.form);
        EXPECT_EQ(r, c.result) << c.in;
        if (r >= 0) {
            EXPECT_EQ(std::string(dst, (size_t)r), c.out) << c.in;
            EXPECT_EQ(dst[r], '\0');
        }
    }
}

struct VarCase {
    std::string query;
    const char* name;
    size_t dst_len;
    int result;
    std::string value;
};

// A result of zero or more is the decoded length. The negative ones tell the causes apart: -1 for
// a name that is not there, -2 for a value that does not fit, -3 for a broken escape. Names match
// whole and without regard to case, so "a" skips "ab=1" and finds "a=2". The size limit applies to
// decoded text: nine %41 escapes are 27 characters in the query but fit in 10 bytes with the
// terminator.
TEST(HttpGetVar, FindsDecodesAndRefuses) {
    const std::vector<VarCase> cases = {
        {"mode=key&key=abcde", "key", 10, 5, "abcde"},
        {"mode=key&key=abcde", "mode", 11, 3, "key"},
        {"MODE=enabled", "mode", 11, 7, "enabled"},
        {"a=1&b=2", "c", 10, -1, ""},
        {"", "a", 10, -1, ""},
        {"a=x+y%21", "a", 10, 4, "x y!"},
        {"a=", "a", 10, 0, ""},
        {"a", "a", 10, 0, ""},
        {"ab=1&a=2", "a", 10, 1, "2"},
        {"key=1234567890", "key", 10, -2, ""},
        {"key=123456789", "key", 10, 9, "123456789"},
        {"a=%4", "a", 10, -3, ""},
        {"a=%41%41%41%41%41%41%41%41%41", "a", 10, 9, "AAAAAAAAA"},
    };
    for (const auto& c : cases) {
        // Starting from "junk" proves that a refused lookup also empties the buffer, since the
        // failing cases expect an empty value.
        char dst[32] = "junk";
        struct mg_str q = mg_str_n(c.query.data(), c.query.size());
        int r = mg_http_get_var(&q, c.name, dst, c.dst_len);
        EXPECT_EQ(r, c.result) << c.query << " " << c.name;
        EXPECT_EQ(std::string(dst), c.value) << c.query << " " << c.name;
    }
    char dst[4];
    struct mg_str q = mg_str("a=1");
    // With no room even for a terminator, or no buffer at all, only the sign of the result is
    // checked, not which negative code it is.
    EXPECT_LT(mg_http_get_var(&q, "a", dst, 0), 0);
    EXPECT_LT(mg_http_get_var(&q, "a", nullptr, 4), 0);
}

TEST(Match, GlobsAsTheTablesUseThem) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"GET", "*", true},       {"GET", "GET", true},          {"POST", "GET", false},
        {"", "*", true},          {"/api/version", "*/version", true},
        {"/api/x/version", "*/version", true}, {"/api/versions", "*/version", false},
        {"version", "*/version", false}, {"a.html", "*.html", true}, {"abc", "a?c", true},
        {"ac", "a?c", false},     {"abc", "a#", true},          {"get", "GET", false},
        {"aaab", "*a*b", true},   {"ab", "*a*b*", true},        {"ba", "*a*b", false},
    };
    for (const auto& [s, p, expected] : cases) {
        EXPECT_EQ(mg_match(mg_str(s), mg_str(p), nullptr), expected) << s << " ~ " << p;
    }
    // A capture is the slice of the text that a wildcard took, here the "x" after the literal
    // "/api/".
    struct mg_str caps[3];
    ASSERT_TRUE(mg_match(mg_str("/api/x"), mg_str("/api/*"), caps));
    EXPECT_EQ(str(caps[0]), "x");
}

// Two dots are refused only as a complete path element, at the start, middle or end; "..b" and
// "..." are ordinary names. Empty and single-dot elements pass. The explicit length of 4 keeps the
// NUL and the "b" after it in the test string.
TEST(PathIsSane, RefusesClimbingElementsBackslashesAndNul) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/a/b.html", true},  {"/a/../b", false},  {"..", false},       {"/..", false},
        {"/a/..", false},     {"/a/..b", true},    {"/a\\b", false},    {std::string("/a\0b", 4), false},
        {"/...", true},       {"//x", true},       {"/./x", true},
    };
    for (const auto& [p, expected] : cases) {
        EXPECT_EQ(mg_path_is_sane(mg_str_n(p.data(), p.size())), expected) << p;
    }
}

// Lengths 0 to 6 go through each padding case twice or more, and the 256-byte input covers each
// byte value. That largest input encodes to 344 characters, which the 512-byte buffers below hold
// with room to spare.
TEST(Base64, MatchesPythonBothWays) {
    std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
    std::string bytes;
    for (int i = 0; i < 256; i++) {
        bytes.push_back((char)i);
    }
    inputs.push_back(bytes);
    for (const auto& in : inputs) {
        // Hex digits carry NULs, quotes and high bytes through the shell command unharmed. The
        // loop variable is unsigned so that 0xff prints as "ff" and is not sign-extended.
        std::string hex;
        for (unsigned char ch : in) {
            char h[3];
            snprintf(h, sizeof(h), "%02x", ch);
            hex += h;
        }
        std::string expected = python("import base64,sys; sys.stdout.write(base64.b64encode(bytes.fromhex(\"" + hex + "\")).decode())");
        char out[512];
        size_t n = mg_base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out, sizeof(out));
        EXPECT_EQ(std::string(out, n), expected);
        char back[512];
        // Decoding starts from Python's text and not from our own output, so an error made the
        // same way in both directions cannot cancel out.
        size_t m = mg_base64_decode(expected.data(), expected.size(), back, sizeof(back));
        EXPECT_EQ(std::string(back, m), in);
        char printed[512];
        // %M takes a print function followed by that function's own arguments, here a length and
        // then the data. The brackets show that the text around the conversion stays in place,
        // also for the empty input.
        mg_snprintf(printed, sizeof(printed), "[%M]", mg_print_base64, in.size(), in.data());
        EXPECT_EQ(std::string(printed), "[" + expected + "]");
    }
    char out[8];
    // Failure is reported as 0, the same value an empty input gives. "foo" needs 4 characters plus
    // a terminator, so 4 bytes are too few. Decoding refuses a length that is not a multiple of 4
    // and padding in the middle, and wants 4 bytes of room for 3 decoded ones.
    EXPECT_EQ(mg_base64_encode(reinterpret_cast<const unsigned char*>("foo"), 3, out, 4), 0u);
    EXPECT_EQ(mg_base64_decode("Zm9", 3, out, sizeof(out)), 0u);
    EXPECT_EQ(mg_base64_decode("Z=9v", 4, out, sizeof(out)), 0u);
    EXPECT_EQ(mg_base64_decode("Zm9v", 4, out, 3), 0u);
}

// Custom and ordinary conversions share one argument list, so a conversion that took too many or
// too few arguments would spoil all that follow it. The precision of 3 cuts "abcdef" to "abc", and
// %5.2f pads 3.14 with one space to reach width 5.
TEST(Printf, JsonEscapesAndOrdinaryConversionsStayInStep) {
    char buf[256];
    mg_snprintf(buf, sizeof(buf), "{%m:%d,%m:%s,%m:%.*s,%lu,%5.2f,%x,%c,%%}", MG_ESC("a\"b"), -42, MG_ESC("c\n\x01"),
                "plain", MG_ESC(""), 3, "abcdef", 123456789UL, 3.14159, 255u, 'Z');
    EXPECT_STREQ(buf, "{\"a\\\"b\":-42,\"c\\n\\u0001\":plain,\"\":abc,123456789, 3.14,ff,Z,%}");
    // The formatted text is allocated on the heap and belongs to the caller, who releases it with
    // free.
    char* heap = mg_mprintf("%s-%d-%m", "x", 7, MG_ESC("q"));
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "x-7-\"q\"");
    free(heap);
    char small[5];
    // The result is the full length of 8 even though the buffer holds only 4 characters and the
    // terminator, so a caller can detect truncation by comparing it with the buffer size.
    EXPECT_EQ(mg_snprintf(small, sizeof(small), "%s", "abcdefgh"), 8u);
    EXPECT_STREQ(small, "abcd");
}

// The text is checked by its byte count and byte sum, which need no escaping on the way back. Here
// that is 129 bytes with a sum of 8492: 8128 for 1 to 127, plus 195 and 169 for the last two.
TEST(Printf, EscapedTextReadsBackInPython) {
    std::string text;
    // Starts at 1 because the text is passed as a C string and a NUL would end it.
    for (int i = 1; i < 128; i++) {
        text.push_back((char)i);
    }
    // One two-byte UTF-8 character: it has to come through as valid UTF-8 or Python could not read
    // it back as the same bytes.
    text += "\xc3\xa9";
    char* json = mg_mprintf("%m", MG_ESC(text.c_str()));
    ASSERT_NE(json, nullptr);
    const std::string path = testing::TempDir() + "mg_printf_escape.json";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(json, 1, strlen(json), f);
    fclose(f);
    free(json);
    std::string out = python("import json,sys; v=json.load(open(\"" + path + "\")); "
                             "sys.stdout.write(\"%d %d\" % (len(v.encode()), sum(v.encode())))");
    size_t sum = 0;
    for (unsigned char ch : text) {
        sum += ch;
    }
    EXPECT_EQ(out, std::to_string(text.size()) + " " + std::to_string(sum));
    remove(path.c_str());
}

/* Each path of each text: what Python's json finds there (one run per text), against the
 * getters. */
TEST(JsonGetters, AgreeWithPythonOnTheSameTexts) {
    const std::vector<std::string> texts = {
        R"({"a":1,"b":{"c":[10,20,{"d":"x\"y"}],"e":true},"f":-2.5e3,"g":null,"h":"\u00e9t\u00e9"})",
        R"( [ 1 , "two" , [ 3 ] , { "k" : false } ] )",
        R"({"nested":{"deeper":{"deepest":{"v":42}}},"s":"with, comma: and } brace"})",
    };
    // Each path is tried on each text, so a path that fits one text also tests the "not there"
    // answer on the others, including steps into a value of the wrong kind.
    const std::vector<std::string> paths = {
        "$",        "$.a",       "$.b",          "$.b.c",     "$.b.c[0]", "$.b.c[1]", "$.b.c[2].d",
        "$.b.c[3]", "$.b.e",     "$.f",          "$.g",       "$.h",      "$[0]",     "$[1]",
        "$[2][0]",  "$[3].k",    "$.nested.deeper.deepest.v", "$.s",      "$.missing", "$.b.c[1].x",
    };
    // The script splits this list on white space, so a path must not contain any. The single
    // quotes around it on the command line keep the dollar signs from the shell.
    std::string path_list;
    for (const auto& path : paths) {
        path_list += path + "\n";
    }
    for (size_t t = 0; t < texts.size(); t++) {
        // The process id keeps test processes running side by side from overwriting each other's
        // files.
        std::string file = testing::TempDir() + "mg_json_" + std::to_string(::getpid()) + ".json";
        FILE* f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(texts[t].data(), 1, texts[t].size(), f);
        fclose(f);
        /* Python walks each path: the kind and the value, or "none". */
        std::string script =
            "import json,re,sys\n"
            "doc=json.load(open(sys.argv[1]))\n"
            "for path in sys.argv[2].split():\n"
            "    v=doc\n"
            "    try:\n"
            "        for step in re.findall(r'\\.([^.\\[]+)|\\[(\\d+)\\]', path):\n"
            "            v = v[step[0]] if step[0] else v[int(step[1])]\n"
            "    except (KeyError, IndexError, TypeError):\n"
            "        print('none'); continue\n"
            "    if isinstance(v,bool): print('bool', str(v).lower())\n"
            "    elif isinstance(v,(int,float)): print('num', repr(float(v)))\n"
            "    elif isinstance(v,str): print('str', v.encode().hex())\n"
            "    else: print('other', json.dumps(v, separators=(',',':')))\n";
        // The script goes to a file instead of through python() because it contains single quotes.
        FILE* sf = fopen((file + ".py").c_str(), "wb");
        ASSERT_NE(sf, nullptr);
        fwrite(script.data(), 1, script.size(), sf);
        fclose(sf);
        std::string out;
        ASSERT_EQ(run_command("/usr/bin/python3 " + file + ".py " + file + " '" + path_list + "'", &out), 0);
        std::vector<std::string> lines;
        // Relies on print ending each line with a newline, the last one included.
        for (size_t pos = 0; pos < out.size();) {
            size_t nl = out.find('\n', pos);
            lines.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        // One answer per path in the same order is what lets lines[i] be compared with paths[i]
        // below.
        ASSERT_EQ(lines.size(), paths.size());
        for (size_t i = 0; i < paths.size(); i++) {
            const std::string& path = paths[i];
            const std::string& expected = lines[i];
            struct mg_str json = mg_str_n(texts[t].data(), texts[t].size());
            int toklen = 0;
            int off = mg_json_get(json, path.c_str(), &toklen);
            double num = 0;
            bool flag = false;
            char* s = nullptr;
            // The kind of value is not known beforehand, so the getters are asked in turn and the
            // first that accepts decides which kind Python must have reported. A getter that
            // accepted the wrong kind would show up as a different prefix, such as "num" against
            // "str".
            if (off < 0) {
                EXPECT_EQ("none", expected) << texts[t] << " " << path;
            } else if (mg_json_get_bool(json, path.c_str(), &flag)) {
                EXPECT_EQ(std::string("bool ") + (flag ? "true" : "false"), expected) << texts[t] << " " << path;
            } else if (mg_json_get_num(json, path.c_str(), &num)) {
                // Stops the test on another kind before std::stod would throw on it. For -2.5e3
                // Python prints "num -2500.0", and the number starts after the four-character
                // prefix.
                ASSERT_EQ(expected.substr(0, 4), "num ") << texts[t] << " " << path;
                EXPECT_DOUBLE_EQ(std::stod(expected.substr(4)), num) << texts[t] << " " << path;
            } else if ((s = mg_json_get_str(json, path.c_str())) != nullptr) {
                // Strings are compared as hex of their UTF-8 bytes, so quotes and accents need no
                // care in Python's output: x"y becomes 782279.
                std::string hex;
                for (unsigned char ch : std::string(s)) {
                    char h[3];
                    snprintf(h, sizeof(h), "%02x", ch);
                    hex += h;
                }
                free(s);
                EXPECT_EQ("str " + hex, expected) << texts[t] << " " << path;
            } else {
                /* Objects, arrays and null: the token parses in Python to the value found there. */
                ASSERT_EQ(expected.substr(0, 6), "other ") << texts[t] << " " << path;
                // The token is the raw text with its original spacing, while Python's dump has
                // none. The two are therefore compared as parsed values and not as strings.
                std::string token = texts[t].substr((size_t)off, (size_t)toklen);
                FILE* tf = fopen((file + ".tok").c_str(), "wb");
                ASSERT_NE(tf, nullptr);
                fwrite(token.data(), 1, token.size(), tf);
                fclose(tf);
                std::string same;
                run_command("/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])) == "
                            "json.loads(sys.argv[2]))' " + file + ".tok '" + expected.substr(6) + "'", &same);
                EXPECT_EQ(same, "True\n") << texts[t] << " " << path << " token " << token;
                remove((file + ".tok").c_str());
            }
        }
        remove(file.c_str());
        remove((file + ".py").c_str());
    }
    /* A repeated key: the first one counts. */
    EXPECT_EQ(mg_json_get_long(mg_str(R"({"dup":1,"dup":2})"), "$.dup", 0), 1);
}

// The offset counts from the start of the text passed in, and for a string the token includes its
// quotes. mg_json_get_long falls back to the given default when the value is an array. A path
// without the leading dollar sign counts as not found, unlike broken JSON, which has its own code.
TEST(JsonGetters, OffsetsPointIntoTheCallersText) {
    const char* text = R"({"a" : [1, {"b": "xy"}], "n": 7})";
    int len = 0;
    int off = mg_json_get(mg_str(text), "$.a[1].b", &len);
    ASSERT_GT(off, 0);
    EXPECT_EQ(std::string(text + off, (size_t)len), "\"xy\"");
    EXPECT_EQ(mg_json_get_long(mg_str(text), "$.n", -1), 7);
    EXPECT_EQ(mg_json_get_long(mg_str(text), "$.a", -1), -1);
    EXPECT_EQ(mg_json_get(mg_str(text), "a", &len), MG_JSON_NOT_FOUND);
    EXPECT_EQ(mg_json_get(mg_str("{\"a\":"), "$.a", &len), MG_JSON_INVALID);
    EXPECT_EQ(mg_json_get(mg_str("{\"a\" 1}"), "$.a", &len), MG_JSON_INVALID);
    // The nested value stands before "y", so the search has to pass over it. Forty arrays inside
    // the object are refused for depth even though the wanted value is shallow; twenty are
    // accepted.
    std::string deep = "{\"x\":" + std::string(40, '[') + std::string(40, ']') + ",\"y\":1}";
    EXPECT_EQ(mg_json_get(mg_str(deep.c_str()), "$.y", &len), MG_JSON_TOO_DEEP);
    std::string shallow = "{\"x\":" + std::string(20, '[') + std::string(20, ']') + ",\"y\":1}";
    EXPECT_EQ(mg_json_get_long(mg_str(shallow.c_str()), "$.y", 0), 1);
}

TEST(Timers, FireOnTheManagersClockAndFollowAMovedExpiry) {
    // From here time moves only through advance_clock, so the expiries below are exact. It is set
    // before the manager and its timers exist so that they count from 1000.
    mg_test::use_manual_clock(1000);
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    std::vector<std::string> fired;
    struct Ctx {
        std::vector<std::string>* fired;
        const char* name;
    };
    Ctx a{&fired, "repeat"}, b{&fired, "once"}, c{&fired, "now"};
    // The lambda captures nothing, which lets it convert to a plain function pointer; its state
    // comes in through the argument instead.
    auto fn = [](void* arg) {
        Ctx* ctx = static_cast<Ctx*>(arg);
        ctx->fired->push_back(ctx->name);
    };
    mg_timer* repeat = mg_timer_add(&mgr, 100, MG_TIMER_REPEAT, fn, &a);
    mg_timer_add(&mgr, 250, MG_TIMER_ONCE, fn, &b);
    mg_timer_add(&mgr, 500, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, fn, &c);
    // No time has passed yet, so only the timer with the run-now flag may fire.
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(fired, (std::vector<std::string>{"now"}));
    fired.clear();
    for (int step = 0; step < 10; step++) {
        mg_test::advance_clock(50);
        mg_mgr_poll(&mgr, 0);
    }
    /* 1500: the repeating one at 1100..1500, the one-shot at 1250, "now" again at 1500. */
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "repeat"), 5);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "once"), 1);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "now"), 1);
    fired.clear();
    /* Postponed by the caller: nothing until the new expiry. */
    repeat->expire = mg_millis() + 1000;
    // Nineteen steps lead from 1500 to 2450, one step short of the new expiry at 2500. The next
    // step lands exactly on it and must fire.
    for (int step = 0; step < 19; step++) {
        mg_test::advance_clock(50);
        mg_mgr_poll(&mgr, 0);
    }
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "repeat"), 0);
    mg_test::advance_clock(50);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "repeat"), 1);
    // Takes the address of the list head, since the freed timer may be the first entry. The jump
    // of 1000 that follows spans ten of its periods, so a timer still listed would fire.
    mg_timer_free(&mgr.timers, repeat);
    fired.clear();
    mg_test::advance_clock(1000);
    mg_mgr_poll(&mgr, 0);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "repeat"), 0);
    mg_mgr_free(&mgr);
    mg_test::use_real_clock();
}

// The parser returns 0 while the head is incomplete and the length of the head once it is
// complete, so the body is not part of the result.
TEST(HttpParse, IncompleteUntilTheEmptyLineThenSlicesOfTheHead) {
    const std::string request = "GET /p/q?x=%20&y HTTP/1.0\r\nHost: dev\r\nX-A:  padded  \r\nContent-Length: 2\r\n\r\nok";
    // Adding 4 includes the closing line break pair, so head_len is the first length that may
    // succeed. The loop below tries each shorter one, starting with no bytes at all.
    size_t head_len = request.find("\r\n\r\n") + 4;
    for (size_t n = 0; n < head_len; n++) {
        mg_http_message hm;
        EXPECT_EQ(mg_http_parse(request.data(), n, &hm), 0) << n;
    }
    mg_http_message hm;
    ASSERT_EQ(mg_http_parse(request.data(), request.size(), &hm), (int)head_len);
    EXPECT_EQ(str(hm.method), "GET");
    EXPECT_EQ(str(hm.uri), "/p/q");
    // The query comes without its question mark and still encoded; decoding is left to the
    // variable lookup.
    EXPECT_EQ(str(hm.query), "x=%20&y");
    EXPECT_EQ(str(hm.proto), "HTTP/1.0");
    EXPECT_EQ(str(hm.body), "ok");
    // Header names are found in any case, and the spaces around the value are not part of the
    // slice.
    EXPECT_EQ(str(*mg_http_get_header(&hm, "x-a")), "padded");
    EXPECT_EQ(str(*mg_http_get_header(&hm, "HOST")), "dev");
    EXPECT_EQ(mg_http_get_header(&hm, "Missing"), nullptr);
    // Plain newlines are accepted as line ends too. With no body, the head is the entire text.
    const std::string bare = "GET / HTTP/1.1\nHost: a\n\n";
    EXPECT_EQ(mg_http_parse(bare.data(), bare.size(), &hm), (int)bare.size());
}

} // namespace
