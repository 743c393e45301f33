// instrument-classify file discovery (recursive, by extension, sorted, hidden and
// linked folders skipped) and the default model location.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument_classify_files.h"
#include "support/AudioFiles.h"

namespace fs = std::filesystem;
namespace ic = instrument_classify;
using coreml::testing::TempDir;

namespace {

// Parent folders are created first because std::ofstream does not create missing ones. The single
// byte written is not audio, so a test that finds such a file shows that its name was enough.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(AudioExtension, AcceptsEveryListedExtensionInAnyCase) {
    for (const char* extension :
         {"wav", "wave", "aif",  "aiff", "aifc", "caf", "flac", "mp3", "m4a", "aac", "mp4", "ogg", "oga", "opus",
          "wma", "alac", "webm", "mka",  "mkv",  "mov", "m4b",  "ac3", "wv",  "ape", "amr", "avi", "w64", "mp2"}) {
        std::string upper = extension;
        // std::toupper needs a value that fits an unsigned char, so the cast keeps a char from
        // arriving negative.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(ic::hasAudioExtension(std::string("x.") + extension)) << extension;
        EXPECT_TRUE(ic::hasAudioExtension("dir/x." + upper)) << upper;
    }
    EXPECT_TRUE(ic::hasAudioExtension("Take 3.Flac"));
}

TEST(AudioExtension, RejectsOtherNames) {
    for (const char* name :
         {"notes.txt", "x.wav.bak", "wav", "x.", "x.mp33", "x.wa", ".wav", "dir.wav/readme", "x.mid", "x.pdf"}) {
        EXPECT_FALSE(ic::hasAudioExtension(name)) << name;
    }
}

TEST(CollectInputFiles, WalksFoldersRecursivelySortedAndFiltered) {
    const TempDir temp;
    const fs::path root = temp / "clips";
    // dir.wav is a folder with an audio extension: it must be walked, not taken as a file. Hidden
    // names appear as a file, as a top folder and as a nested folder, so the skip has to hold at
    // each depth.
    for (const char* name : {"b.WAV", "a.flac", "sub/c.Mp3", "sub/deeper/d.opus", "dir.wav/f.ogg", "notes.txt", "noext",
                             "x.wav.bak", ".hidden.wav", ".git/e.wav", "sub/.cache/g.mp3"}) {
        touch(root / name);
    }
    // Links: a linked file is taken, a linked folder is not entered.
    touch(temp / "outside" / "z.wav");
    // Entering this link would add linked-folder/z.wav and fail the exact comparison below.
    fs::create_directory_symlink(temp / "outside", root / "linked-folder");
    fs::create_symlink(temp / "outside" / "z.wav", root / "linked.wav");

    const ic::InputFiles found = ic::collectInputFiles({root.string()});
    const std::string r = root.string() + "/";
    // The order is that of the whole paths, so files and folders interleave: dir.wav/f.ogg comes
    // before linked.wav, and sub/c.Mp3 before sub/deeper/d.opus.
    EXPECT_EQ(found.files, (std::vector<std::string>{r + "a.flac", r + "b.WAV", r + "dir.wav/f.ogg", r + "linked.wav",
                                                     r + "sub/c.Mp3", r + "sub/deeper/d.opus"}));
    EXPECT_TRUE(found.foldersWithoutAudio.empty());
    EXPECT_EQ(found.skippedNotAudio, 3u);  // notes.txt, noext, x.wav.bak; hidden ones are not counted
}

TEST(CollectInputFiles, KeepsInputOrderAndNamedFilesAsGiven) {
    const TempDir temp;
    const fs::path folder = temp / "f";
    touch(folder / "2.wav");
    touch(folder / "1.wav");
    touch(temp / "readme.txt");
    fs::create_directory(temp / "empty");
    touch(temp / "quiet" / "only.txt");

    const std::string named = (temp / "readme.txt").string();  // named directly: taken despite .txt
    const std::string missing = (temp / "missing.wav").string();
    // The / operator does not normalize, so this string keeps its "/./" and differs from f/1.wav;
    // comparing the texts alone would list the file twice.
    const std::string again = (folder / "." / "1.wav").string();  // same file as f/1.wav
    // Inputs keep their order and only a folder's own content is sorted: 2.wav was created first
    // but comes second. The missing file stays in the list, so its error can be reported later
    // under its name.
    const ic::InputFiles found = ic::collectInputFiles(
        {missing, folder.string(), named, again, (temp / "empty").string(), (temp / "quiet").string()});

    EXPECT_EQ(found.files,
              (std::vector<std::string>{missing, (folder / "1.wav").string(), (folder / "2.wav").string(), named}));
    EXPECT_EQ(found.foldersWithoutAudio,
              (std::vector<std::string>{(temp / "empty").string(), (temp / "quiet").string()}));
}

TEST(CollectInputFiles, RelativeFolderGivesRelativePaths) {
    const TempDir temp;
    touch(temp / "clips" / "a.wav");
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    const ic::InputFiles found = ic::collectInputFiles({"clips"});
    // The working directory belongs to the whole process, so it is put back before the check and
    // before the temporary folder goes away.
    fs::current_path(previous);
    EXPECT_EQ(found.files, (std::vector<std::string>{"clips/a.wav"}));
}

// A stream is copied whole up to its bound; an endless one (/dev/zero) ends in an error
// and leaves no copy behind.
TEST(StandardInputCopy, CopiesAStreamUpToItsBound) {
    const TempDir temp;
    std::ofstream(temp / "in", std::ios::binary) << std::string(100000, 'x');
    const int in = ::open((temp / "in").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    std::string copied;
    {
        // The bound equals the stream's length, so it is inclusive: exactly 100000 bytes still
        // pass.
        const ic::StandardInputCopy copy(in, "standard input", 100000);
        // >> stops at white space, which is enough here because the content is one unbroken run of
        // x.
        std::ifstream(copy.path(), std::ios::binary) >> copied;
    }
    ::close(in);
    EXPECT_EQ(copied, std::string(100000, 'x'));

    const int endless = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(endless, 0);
    try {
        // 1 << 20 is the 1048576 named in the message. The source has no end, so only the bound
        // can stop the copy.
        const ic::StandardInputCopy copy(endless, "/dev/zero", 1 << 20);
        ADD_FAILURE() << "copied " << copy.path();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "/dev/zero holds more than 1048576 bytes: not classified");
    }
    ::close(endless);
}

// Folders are created from the lowest priority to the highest, and each new one must win over
// those already there. The executable itself is not created: only its path counts, and models is
// looked up beside its folder. With nothing found, the path still names that first choice.
TEST(DefaultModelLocation, PrefersTheFolderBesideTheExecutable) {
    const TempDir temp;
    const fs::path executable = temp / "build" / "instrument-classify";
    const fs::path besideExecutable = temp / "models" / "instrument-family";
    const fs::path sourceTree = temp / "src" / "models" / "instrument-family";

    ic::ModelLocation location = ic::defaultModelLocation(executable, sourceTree);
    EXPECT_EQ(location.origin, "not found");
    EXPECT_EQ(location.path, besideExecutable);

    fs::create_directories(sourceTree);
    location = ic::defaultModelLocation(executable, sourceTree);
    EXPECT_EQ(location.origin, "source tree");
    EXPECT_EQ(location.path, sourceTree);

    // An install puts the model under the executable's prefix, ahead of the source tree.
    const fs::path installedDir = fs::path("share") / "coreml-helper" / "models" / "instrument-family";
    const fs::path installed = temp / installedDir;
    // The install folder is passed but does not exist yet, so the source tree still wins.
    location = ic::defaultModelLocation(executable, sourceTree, installedDir);
    EXPECT_EQ(location.origin, "source tree");
    fs::create_directories(installed);
    location = ic::defaultModelLocation(executable, sourceTree, installedDir);
    EXPECT_EQ(location.origin, "installed");
    EXPECT_EQ(location.path, installed);

    fs::create_directories(besideExecutable);
    location = ic::defaultModelLocation(executable, sourceTree, installedDir);
    EXPECT_EQ(location.origin, "next to the executable");
    EXPECT_EQ(location.path, besideExecutable);
}

}  // namespace
