// instrument-classify batch runs without a model: the batch options, the shard
// split, file lists, and the results file a resumed run reads (complete lines
// count, a cut last line is dropped).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument_classify_args.h"
#include "instrument_classify_batch.h"
#include "support/AudioFiles.h"

namespace fs = std::filesystem;
namespace ic = instrument_classify;
using coreml::testing::TempDir;

namespace {

// Exercises the parts of a batch run that need no model, in the order a run would use them:
// options, shard choice, file lists, the results log, and the selection that joins them. State
// lives in files: the tests write bytes into a TempDir, open them through readFileList or
// ResumeLog, and often read the file back to see what was cut, appended or left alone. Both
// helpers work in binary mode, so CR, LF and NUL bytes pass unchanged. Only one ResumeLog may hold
// a results file at a time, so scopes decide when it can be opened again.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that is empty or cannot be opened both give an empty string here, so a test that
    // cares about existence must check it separately.
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the next line opens the file. An existing file is replaced, not extended.
void writeAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(BatchOptions, ParseIntoOptions) {
    const ic::Options options = ic::parseArguments(
        {"--files-from", "list.txt", "--shard=2/5", "--resume", "out.jsonl", "--files-from=-", "--list-files"});
    EXPECT_TRUE(options.inputs.empty());
    // Repeating --files-from adds to the list in order, unlike --model, where the last one wins.
    // The "-" stands for standard input.
    EXPECT_EQ(options.filesFrom, (std::vector<std::string>{"list.txt", "-"}));
    // ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(options.shard);
    EXPECT_EQ(options.shard->index, 2);
    EXPECT_EQ(options.shard->count, 5);
    EXPECT_EQ(options.resume, "out.jsonl");
    EXPECT_TRUE(options.listFiles);
    EXPECT_FALSE(options.nulSeparated);
    EXPECT_TRUE(ic::parseArguments({"-0", "a.wav"}).nulSeparated);
    EXPECT_TRUE(ic::parseArguments({"--null", "a.wav"}).nulSeparated);
}

TEST(BatchOptions, UsageErrors) {
    // Standard input can be consumed once, so two "-" lists clash, and so do a "-" input and a "-"
    // list. The last row shows that --resume names a results file and does not count as an input.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--shard", "3/3", "a.wav"}, "--shard needs K/N with 0 <= K < N <= 1000000, got '3/3'"},
        {{"--shard=1", "a.wav"}, "--shard needs K/N with 0 <= K < N <= 1000000, got '1'"},
        {{"--files-from", "-", "--files-from", "-"}, "--files-from reads standard input only once"},
        {{"-", "--files-from", "-"}, "standard input is either audio ('-') or a file list (--files-from -), not both"},
        {{"--files-from="}, "--files-from needs a file list"},
        {{"--resume", "", "a.wav"}, "--resume needs a results file"},
        {{"--list-files=1", "a.wav"}, "--list-files takes no value"},
        {{"--null=1", "a.wav"}, "--null takes no value"},
        {{"--resume", "out.jsonl"}, "no audio files or folders given"},
    };
    for (const auto& c : cases) {
        try {
            ic::parseArguments(c.args);
            // ADD_FAILURE does not return, so the remaining rows still run.
            ADD_FAILURE() << "no UsageError for " << c.message;
        } catch (const ic::UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(ParseShard, AcceptsOnlyKOfNWithKBelowN) {
    // nullopt marks text that must be rejected. The index counts from 0, so 2/3 is the last of
    // three shards and 3/3 is out of range. The whole text must match: a leading space, a trailing
    // "x" or a third number is refused.
    const struct {
        const char* text;
        std::optional<std::pair<int, int>> shard;
    } cases[] = {
        {"0/1", std::pair{0, 1}}, {"0/3", std::pair{0, 3}},
        {"2/3", std::pair{2, 3}}, {"999999/1000000", std::pair{999999, 1000000}},
        {"3/3", std::nullopt},    {"0/0", std::nullopt},
        {"-1/3", std::nullopt},   {"1/1000001", std::nullopt},
        {"1", std::nullopt},      {"1/", std::nullopt},
        {"/3", std::nullopt},     {"1/3x", std::nullopt},
        {" 1/3", std::nullopt},   {"1/3/4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ic::Shard> shard = ic::parseShard(c.text);
        // Once this holds, both optionals are set or both are empty, so the check of shard alone
        // makes both dereferences below valid.
        ASSERT_EQ(shard.has_value(), c.shard.has_value()) << c.text;
        if (shard) {
            EXPECT_EQ(std::pair(shard->index, shard->count), *c.shard) << c.text;
        }
    }
}

TEST(InShard, EveryFileFallsInExactlyOneShardWhateverTheSpelling) {
    std::vector<std::string> files;
    for (int i = 0; i < 500; ++i)
        files.push_back("catalogue/disc" + std::to_string(i % 7) + "/track" + std::to_string(i) + ".flac");
    for (const int count : {1, 2, 3, 7, 16}) {
        std::vector<size_t> perShard(static_cast<size_t>(count));
        for (const std::string& file : files) {
            // Counts how many shards claim the file. None would mean a file no run classifies, and
            // two would mean work done twice.
            int owners = 0;
            for (int index = 0; index < count; ++index) {
                if (!ic::inShard(file, {index, count})) continue;
                ++owners;
                ++perShard[static_cast<size_t>(index)];
                // The same file written another way stays in its shard.
                EXPECT_TRUE(ic::inShard("./" + file, {index, count})) << file;
                // substr(10) drops "catalogue/", so "catalogue/disc0/track0.flac" is respelled
                // "catalogue//x/../disc0/track0.flac". The shard must therefore depend on the
                // normalized path, not on the raw text.
                EXPECT_TRUE(ic::inShard("catalogue//x/../" + file.substr(10), {index, count})) << file;
            }
            EXPECT_EQ(owners, 1) << file << " of " << count;
        }
        // Shares stay near even: no shard is empty or holds twice its share.
        for (const size_t share : perShard) {
            EXPECT_GT(share, 0u) << count;
            // The bound uses integer division: with 16 shards it is 1000 / 16 = 62, so a shard may
            // hold at most 61 of the 500 files, where an even share is about 31.
            EXPECT_LT(share, 2 * files.size() / static_cast<size_t>(count)) << count;
        }
    }
}

TEST(ReadFileList, NulSeparatedEntriesKeepLineFeeds) {
    const TempDir temp;
    // The explicit length is needed because a plain literal would end at its first NUL. It adds up
    // as 7 bytes for the first name, 2 NULs, 6 for "c.wav" with its CR, 1 NUL and 4 for "last".
    // The empty entry between the two NULs is dropped, the CR stays part of the name, and the last
    // entry needs no terminator.
    writeAll(temp / "list0", std::string("a\nb.wav\0\0c.wav\r\0last", 20));
    EXPECT_EQ(ic::readFileList((temp / "list0").string(), true),
              (std::vector<std::string>{"a\nb.wav", "c.wav\r", "last"}));
    // Read by lines, the same list would hand the system a name cut at its NUL.
    try {
        ic::readFileList((temp / "list0").string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), ("cannot read file list " + (temp / "list0").string() +
                                    ": line 2 holds a NUL character (-0 reads NUL-separated lists)")
                                       .c_str());
    }
}

TEST(ReadFileList, OneEntryPerLineCrLfAndBlankLinesAside) {
    const TempDir temp;
    // A CR before the line feed is removed and lines left empty are skipped, but leading spaces
    // are kept since they can belong to a file name. The last name counts even without a line
    // feed.
    writeAll(temp / "list.txt", "a.wav\r\n\n  spaced name.mp3\nfolder\r\n\r\nlast-without-lf.flac");
    EXPECT_EQ(ic::readFileList((temp / "list.txt").string()),
              (std::vector<std::string>{"a.wav", "  spaced name.mp3", "folder", "last-without-lf.flac"}));
    writeAll(temp / "empty.txt", "");
    // An empty list is a valid result, while a missing file below is an error.
    EXPECT_TRUE(ic::readFileList((temp / "empty.txt").string()).empty());
    const std::string missing = (temp / "missing.txt").string();
    try {
        ic::readFileList(missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot read file list " + missing + ": No such file or directory");
    }
}

TEST(ResumeLog, CountsCompleteLinesAndCutsAPartialLastLine) {
    const TempDir temp;
    const fs::path out = temp / "out.jsonl";
    const std::string answered =
        "{\"file\":\"a.wav\",\"ok\":true,\"label\":\"drums\"}\n"
        "{\"file\":\"dir/b.wav\",\"ok\":false,\"error\":\"file-missing\"}\n"
        "{\"file\":{\"bytes\":\"bm90LXV0Zjj/LndhdgpsZg==\"},\"ok\":true}\n";  // "not-utf8\xff.wav\nlf"
    writeAll(out, answered + "{\"file\":\"c.wav\",\"ok\":tr");
    {
        // Opening the log is what trims the file: the constructor removes the unfinished last line
        // before anything can be appended to it.
        const ic::ResumeLog log(out.string());
        EXPECT_TRUE(log.answered("a.wav"));
        // Names are matched as normalized paths, so a resumed run may spell its inputs
        // differently.
        EXPECT_TRUE(log.answered("./a.wav"));
        EXPECT_TRUE(log.answered("dir/b.wav"));
        EXPECT_TRUE(log.answered("not-utf8\xff.wav\nlf"));
        EXPECT_FALSE(log.answered("c.wav"));  // its line was cut off
        // Only files with an "ok":false line count. Here that is dir/b.wav: a.wav succeeded, and
        // c.wav has no complete line.
        EXPECT_EQ(log.failedAmong({"a.wav", "dir/b.wav", "c.wav"}), 1u);
        EXPECT_EQ(log.failedAmong({"a.wav", "c.wav"}), 0u);
        EXPECT_EQ(readAll(out), answered);
    }
    {
        ic::ResumeLog log(out.string());
        // The caller passes the object without a line feed; append adds it, as the read-back below
        // shows. The log must go out of scope before the file is opened again.
        log.append("{\"file\":\"c.wav\",\"ok\":true}");
    }
    EXPECT_EQ(readAll(out), answered + "{\"file\":\"c.wav\",\"ok\":true}\n");
    EXPECT_TRUE(ic::ResumeLog(out.string()).answered("c.wav"));
    // The start of a line's first key is a line cut off too.
    writeAll(out, answered + "{\"fi");
    EXPECT_NO_THROW(ic::ResumeLog(out.string()));
    EXPECT_EQ(readAll(out), answered);
}

// An OUT that is not this tool's results, or holds another model's, is refused
// and left byte for byte.
TEST(ResumeLog, RefusesWhatItDidNotWriteAndLeavesItWhole) {
    const TempDir temp;
    const char frames[] = "ID3\x03\x00\xff\xfb\x90\n\x01\x02\n\x00\x00garbage\xff";
    const std::string binary(frames, sizeof frames - 1);
    const std::string ours =
        "{\"file\":\"a.wav\",\"ok\":true,\"model\":{\"folder\":\"m1\",\"hash\":\"aaaaaaaaaaaa\"}}\n";
    const ic::ModelIdentity otherModel{"m2", "bbbbbbbbbbbb"};
    struct Case {
        const char* name;
        std::string contents;
        std::optional<ic::ModelIdentity> model;
        // The end of the expected message. The fixed start is checked separately, which leaves the
        // words between them free.
        const char* reason;
    };
    // An unfinished last line is dropped only if it could be the start of a result line: "some
    // notes" cannot be, so the file is refused. A model hash that is not text makes the line
    // invalid, while a folder that is not text is merely shown as "?".
    const Case table[] = {
        {"an MP3", binary, std::nullopt, "(line 1 is not one of its lines)"},
        {"text without LF", "some notes", std::nullopt, "(its last line is not one of its lines)"},
        {"a line without ok", "{\"file\":\"a.wav\"}\n", std::nullopt, "(line 1 is not one of its lines)"},
        {"a name that is neither", "{\"file\":7,\"ok\":true}\n", std::nullopt, "(line 1 is not one of its lines)"},
        {"bad base64", "{\"file\":{\"bytes\":\"!!\"},\"ok\":true}\n", std::nullopt, "(line 1 is not one of its lines)"},
        {"ours, then another", ours + "[1,2]\n", std::nullopt, "(line 2 is not one of its lines)"},
        {"another model's", ours, otherModel,
         "it holds results of the model m1 (hash aaaaaaaaaaaa), not of m2 (hash bbbbbbbbbbbb)"},
        {"a model hash that is not text", "{\"file\":\"a.wav\",\"ok\":true,\"model\":{\"hash\":true}}\n", otherModel,
         "(line 1 is not one of its lines)"},
        {"another model's, its folder not text",
         "{\"file\":\"a.wav\",\"ok\":true,\"model\":{\"folder\":1,\"hash\":\"aaaaaaaaaaaa\"}}\n", otherModel,
         "it holds results of the model ? (hash aaaaaaaaaaaa), not of m2 (hash bbbbbbbbbbbb)"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const fs::path out = temp / "out.jsonl";
        writeAll(out, c.contents);
        try {
            const ic::ResumeLog log(out.string(), c.model);
            ADD_FAILURE() << "accepted";
        } catch (const ic::ResumeRefused& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("cannot resume " + out.string() + ": ")) << error.what();
            EXPECT_TRUE(std::string(error.what()).ends_with(c.reason)) << error.what();
        }
        // Refusal must come before any trimming or writing, or resuming onto the wrong file would
        // damage it.
        EXPECT_EQ(readAll(out), c.contents);
    }
    // The same model, or lines that name none, are resumed.
    writeAll(temp / "same.jsonl", ours + "{\"file\":\"b.wav\",\"ok\":false}\n");
    // The folder differs but the hash is equal, so it is the hash that identifies the model. The
    // second line names no model and is accepted as well.
    EXPECT_TRUE(ic::ResumeLog((temp / "same.jsonl").string(), ic::ModelIdentity{"elsewhere/m1", "aaaaaaaaaaaa"})
                    .answered("b.wav"));
    // Not a regular file: a folder.
    EXPECT_THROW(ic::ResumeLog(temp.path().string()), ic::ResumeRefused);
}

TEST(ResumeLog, StartsAnAbsentFileAndRefusesASecondRunOnTheSameFile) {
    const TempDir temp;
    const std::string out = (temp / "out.jsonl").string();
    // Must stay alive until the second log has been tried, since the refusal depends on the first
    // still holding the file.
    const ic::ResumeLog first(out);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(first.answered("a.wav"));
    try {
        const ic::ResumeLog second(out);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot resume " + out + ": another run is appending to it");
    }
    // A missing results file is created, but a missing parent folder is not.
    EXPECT_THROW(ic::ResumeLog((temp / "no-such-dir" / "out.jsonl").string()), std::runtime_error);
}

TEST(SelectBatchFiles, TakesTheShardThenSkipsWhatTheLogAnswers) {
    const TempDir temp;
    std::vector<std::string> files;
    for (int i = 0; i < 30; ++i) files.push_back("f" + std::to_string(i) + ".wav");
    const ic::Shard shard{1, 3};
    std::vector<std::string> inShard;
    for (const std::string& file : files) {
        if (ic::inShard(file, shard)) inShard.push_back(file);
    }
    // Two of the shard's files will be answered in the log, so at least three are needed for one
    // to remain. It also keeps the indexing and the begin() + 2 below in range.
    ASSERT_GE(inShard.size(), 3u);

    // No shard and a null log mean no filtering: the full list comes back in its order.
    const ic::BatchFiles all = ic::selectBatchFiles(files, std::nullopt, nullptr);
    EXPECT_EQ(all.toClassify, files);
    EXPECT_EQ(all.shardFiles, files.size());

    // The log answers the shard's first file (failed), second (ok) and a file of another shard.
    std::string otherShard;
    // Keeps the last file that lies outside the shard.
    for (const std::string& file : files) {
        if (!ic::inShard(file, shard)) otherShard = file;
    }
    writeAll(temp / "out.jsonl", "{\"file\":\"" + inShard[0] + "\",\"ok\":false}\n{\"file\":\"" + inShard[1] +
                                     "\",\"ok\":true}\n{\"file\":\"" + otherShard + "\",\"ok\":false}\n");
    const ic::ResumeLog log((temp / "out.jsonl").string());
    const ic::BatchFiles batch = ic::selectBatchFiles(files, shard, &log);
    // An answered file is skipped whether it succeeded or failed, so an earlier failure is not
    // tried again. The rest keep their order.
    EXPECT_EQ(batch.toClassify, std::vector<std::string>(inShard.begin() + 2, inShard.end()));
    // Counts the shard before answered files are taken out, so it exceeds toClassify by two here.
    EXPECT_EQ(batch.shardFiles, inShard.size());
    // The log holds two failures, but the one from another shard does not count towards this run.
    EXPECT_EQ(batch.failedEarlier, 1u);
}

}  // namespace
