// Request lines through the service's own read path: LineReader splits the input
// into lines (repairing bad UTF-8), each line is decoded, a line that fails gets
// extractId, a decoded request goes through handleSafely with a tiny model
// configured, and every response is encoded and read back.
//
// Paths are confined: "filePath" "wav" names a small generated WAV and "bad" a
// corrupt file; "modelPath" "model", "model2" and "bad-model" name model dirs;
// every other path is put under a directory that does not exist, so no input can
// make the target read /dev/zero or load an arbitrary file.
//
// Checked: the decoder agrees with nlohmann::json on lines both can judge; extractId
// equals a decoded id; handleSafely never throws and answers with the request's id
// and the documented code for each failure; every response encodes to compact JSON
// that parses back to the same values, with "/" escaped and no control bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/HelperError.h"
#include "base/Utf8.h"
#include "engine/CoreMLClassifier.h"
#include "service/LineReader.h"
#include "service/Protocol.h"
#include "service/Service.h"
#include "support/AudioFiles.h"
#include "support/TestModels.h"
#include "support/TestRuntime.h"

using namespace coreml;
namespace helper = coreml::TansywickCoreMLHelper;

namespace {

// Put in front of each path that does not name a fixture. checkAnswer looks for this prefix to
// decide that file-missing or model-missing is the required answer, so both uses must share this
// one constant.
constexpr const char* kNowhere = "/nonexistent-coreml-fuzz/";
// Bounds the work one input can cause: lines after the sixteenth are never read.
constexpr size_t kMaxLinesPerInput = 16;

// Abort is what makes the fuzzer record the input as a crash. At most 400 bytes of the line are
// printed, and since the precision argument of %.*s is an int, the length is cut before the cast.
[[noreturn]] void fail(const std::string& what, std::string_view line) {
    std::fprintf(stderr, "request_fuzz invariant: %s\n  line: %.*s\n", what.c_str(),
                 static_cast<int>(std::min<size_t>(line.size(), 400)), line.data());
    std::abort();
}

// The do/while makes the macro one statement, so it fits under an if without braces. The message
// expression sits inside the if and is built only on failure, so passing checks pay for no string
// concatenation.
#define CHECK(cond, what, line)        \
    do {                               \
        if (!(cond)) fail(what, line); \
    } while (0)

struct Fixtures {
    std::string wav, bad, model, model2, badModel;
};

// The files are written once, on the first call, and shared by all inputs of the process.
Fixtures& fixtures() {
    static Fixtures fx = [] {
        Fixtures f;
        const std::string dir = testing::makeTempSubdir("request-fuzz");
        f.wav = dir + "/tone.wav";
        testing::writeWav(f.wav, testing::sine(8000, 440.0, 16000, 0.5f), 1, 16000, testing::WavEncoding::pcm16);
        f.bad = dir + "/bad.wav";
        // The explicit length 16 keeps the three NUL bytes, which would otherwise end the literal
        // after five characters. The header stops right where the fmt chunk's size belongs, so the
        // filler supplies it: 0x7f7f7f7f, about 2.1 billion, with only 60 bytes left behind it.
        testing::writeTextFile(f.bad, std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + std::string(64, '\x7f'));
        const std::string forward = "def forward(self, x):\n    return torch.stack([x.mean(), x.std(), x.max()])";
        f.model = testing::writeModelDir(forward, {"alpha", "beta", "gamma"});
        // Unlike the first model, which returns a tensor and takes its names from a label list,
        // this one returns its scores already keyed by label.
        f.model2 = testing::writeModelDir(
            "def forward(self, x) -> Dict[str, float]:\n"
            "    return {'left': 0.25, 'right': 0.75}");
        f.badModel = testing::makeTempSubdir("bad-model");
        // Starts with the ZIP signature that a TorchScript archive has, but no archive follows, so
        // a check of the first bytes alone would not reject it.
        testing::writeTextFile(f.badModel + "/model.pt", "PK\x03\x04 not a TorchScript archive");
        testing::writeTextFile(f.badModel + "/labels.txt", "a\nb\n");
        return f;
    }();
    return fx;
}

// One instance serves every input, so a configure request that succeeds also decides the model for
// later lines and inputs. checkAnswer therefore never assumes particular labels. The object is
// allocated with new and not deleted, so its destructor does not run at process exit.
CoreMLClassifier& classifier() {
    static CoreMLClassifier* instance = [] {
        auto* c = new CoreMLClassifier(ClassifierOptions{.melConcurrency = 1, .runtime = testing::runtimeOptions()});
        c->configure(fixtures().model);
        return c;
    }();
    return *instance;
}

// Only exact names map to fixtures. "/dev/zero" becomes "/nonexistent-coreml-fuzz//dev/zero", and
// an empty path becomes the bare prefix.
std::string confineFile(const std::string& path) {
    if (path == "wav") return fixtures().wav;
    if (path == "bad") return fixtures().bad;
    return kNowhere + path;
}

std::string confineModel(const std::string& path) {
    if (path == "model") return fixtures().model;
    if (path == "model2") return fixtures().model2;
    if (path == "bad-model") return fixtures().badModel;
    return kNowhere + path;
}

// The decoder's verdict by nlohmann::json, when the line is one both can judge:
// nullopt when nlohmann's stricter or different rules make the comparison moot.
struct Reference {
    // False is a verdict, not a gap: it says the line must be refused. A line that cannot be
    // judged is nullopt instead of a Reference.
    bool decodable = false;
    HelperRequest request;
    std::optional<int64_t> id;  // a usable "id" of a JSON object, decodable or not
};

std::optional<Reference> referenceDecode(std::string_view line) {
    if (line.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;         // BOM handling differs
    if (line.find("\\u") != std::string_view::npos) return std::nullopt;  // lone surrogates
    // The parsed document keeps a single value per key, so repeats have to be counted while
    // parsing. Keys of the outermost object arrive at depth 1: {"id":1,"id":2} counts "id" twice,
    // while the inner key of {"a":{"id":1},"id":2} arrives at depth 2 and is not counted.
    std::map<std::string, int> topKeys;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(line, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1) ++topKeys[parsed.get<std::string>()];
            // Returning false would drop the value from the document.
            return true;
        });
    } catch (const nlohmann::json::parse_error&) {
        // Broken syntax: the decoder must refuse the line and extractId must give -1. This handler
        // has to precede the next one, whose type is the base class of parse_error.
        return Reference{};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // number overflow and the like
    }
    for (const auto& [key, count] : topKeys) {
        if (count > 1) return std::nullopt;  // duplicate keys: first or last wins
    }
    Reference ref;
    if (!doc.is_object()) return ref;
    const auto id = doc.find("id");
    if (id == doc.end() || id->is_null()) return ref;
    if (id->is_number_float()) return std::nullopt;  // 7.0 and 1e2: literal precision matters
    // Non-negative integers are stored unsigned, and get<int64_t> would wrap a large one.
    // 9223372036854775808 is one above INT64_MAX, so it counts as no usable id.
    if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX)) return ref;
    if (!id->is_number_integer()) return ref;
    // Set before the other fields are looked at, because extractId must recover the id of a line
    // that fails later: {"id":7} has no type and is not decodable, yet 7 is expected.
    ref.id = id->get<int64_t>();
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return ref;
    ref.request.id = id->get<int64_t>();
    ref.request.type = type->get<std::string>();
    for (const char* key : {"filePath", "modelPath"}) {
        const auto it = doc.find(key);
        // A null path is the same as an absent one. Any other non-string value makes the whole
        // request undecodable, though its id stays usable.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return ref;
        (std::string(key) == "filePath" ? ref.request.filePath : ref.request.modelPath) = it->get<std::string>();
    }
    ref.decodable = true;
    return ref;
}

// Raw text rules: no control bytes, and every "/" inside a string escaped.
void checkRawText(const std::string& text, std::string_view line) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, the bytes of a non-ASCII character would be negative and fail the
        // control byte check without this cast.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        CHECK(c >= 0x20, "control byte in an encoded response", line);
        if (!inString) {
            // A plain space is the only blank left to test, since tab, CR and LF already failed
            // the check above.
            CHECK(c != ' ', "space outside strings: not compact", line);
            if (c == '"') inString = true;
            continue;
        }
        if (c == '\\') {
            // Skipping one character keeps \" from ending the string and lets the slash of \/
            // pass. In "a\/b" the scan goes from the backslash straight to b.
            ++i;  // the escaped character
        } else if (c == '"') {
            inString = false;
        } else {
            CHECK(c != '/', "unescaped '/' in an encoded response", line);
        }
    }
}

// JSON has no NaN or infinity. checkEncoding uses this in both directions: EncodingError is
// required when a number is not finite and forbidden when all are.
bool allFinite(const HelperResponse& r) {
    if (r.confidence && !std::isfinite(*r.confidence)) return false;
    if (r.durationMs && !std::isfinite(*r.durationMs)) return false;
    if (r.topProbs) {
        for (const auto& t : *r.topProbs) {
            if (!std::isfinite(t.prob)) return false;
        }
    }
    return true;
}

// Encodes the response and reads it back: the same keys and values.
void checkEncoding(const HelperResponse& r, std::string_view line) {
    std::string text;
    try {
        text = encodeResponse(r);
    } catch (const EncodingError&) {
        CHECK(!allFinite(r), "EncodingError for a response with finite numbers", line);
        return;
    }
    CHECK(allFinite(r), "a non-finite number was encoded", line);
    checkRawText(text, line);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("encoded response does not parse: ") + e.what() + ": " + text, line);
    }
    CHECK(doc.is_object(), "encoded response is not an object", line);
    // Collects the keys the response should have; id and ok are always there. Each key is also
    // checked to be present, so comparing sizes at the end is enough to prove that nothing extra
    // was written.
    std::set<std::string> expected = {"id", "ok"};
    auto sameText = [&](const char* key, const std::string& value) {
        expected.insert(key);
        CHECK(doc.contains(key) && doc[key].is_string(), std::string("missing text ") + key, line);
        // The encoder may receive ill-formed UTF-8 but must write valid text, so the expected
        // value is the repaired string, not the raw one.
        CHECK(doc[key].get<std::string>() == replaceInvalidUtf8(value), std::string("text differs: ") + key, line);
    };
    auto sameNumber = [&](const char* key, double value) {
        expected.insert(key);
        CHECK(doc.contains(key) && doc[key].is_number(), std::string("missing number ") + key, line);
        const double back = doc[key].get<double>();
        // Equality is exact, so the encoder must write enough digits to recover the same double.
        // The sign is compared separately because -0.0 == 0.0 holds.
        CHECK(back == value && std::signbit(back) == std::signbit(value),
              std::string("number does not read back: ") + key + " in " + text, line);
    };
    // On a missing key, operator[] inserts null, which then fails the type check, so absence is
    // caught here too.
    CHECK(doc["id"].is_number_integer() && doc["id"].get<int64_t>() == r.id, "id does not read back: " + text, line);
    CHECK(doc["ok"].is_boolean() && doc["ok"].get<bool>() == r.ok, "ok does not read back", line);
    if (r.label) sameText("label", *r.label);
    if (r.confidence) sameNumber("confidence", *r.confidence);
    if (r.durationMs) sameNumber("durationMs", *r.durationMs);
    if (r.error) sameText("error", *r.error);
    if (r.message) sameText("message", *r.message);
    if (r.topProbs) {
        expected.insert("topProbs");
        const auto& list = doc["topProbs"];
        CHECK(list.is_array() && list.size() == r.topProbs->size(), "topProbs length", line);
        for (size_t i = 0; i < list.size(); ++i) {
            CHECK(list[i].is_object() && list[i].size() == 2, "topProbs entry keys", line);
            CHECK(list[i]["label"].get<std::string>() == replaceInvalidUtf8((*r.topProbs)[i].label), "topProbs label",
                  line);
            CHECK(list[i]["prob"].get<double>() == (*r.topProbs)[i].prob, "topProbs prob: " + text, line);
        }
    }
    if (r.warnings) {
        expected.insert("warnings");
        const auto& list = doc["warnings"];
        CHECK(list.is_array() && list.size() == r.warnings->size(), "warnings length", line);
        for (size_t i = 0; i < list.size(); ++i) {
            CHECK(list[i].get<std::string>() == replaceInvalidUtf8((*r.warnings)[i]), "warning text", line);
        }
    }
    CHECK(doc.size() == expected.size(), "unexpected keys in " + text, line);
}

// Expects the request after its paths were confined, since the branches below recognise kNowhere
// in them.
void checkAnswer(const HelperRequest& request, const HelperResponse& r, std::string_view line) {
    CHECK(r.id == request.id, "response id differs from the request id", line);
    if (r.ok) {
        // A success always carries a warnings list, even an empty one; an error must carry none.
        CHECK(!r.error && !r.message && r.warnings, "success with error fields or without warnings", line);
        if (request.type == "configure") {
            CHECK(!r.label && !r.confidence && !r.topProbs && !r.durationMs && r.warnings->empty(),
                  "configure success with extra fields", line);
        } else {
            CHECK(request.type == "classify", "success for an unsupported type", line);
            CHECK(r.label && r.confidence && r.topProbs && r.durationMs, "classify success incomplete", line);
            CHECK(!r.topProbs->empty() && r.topProbs->front().label == *r.label &&
                      r.topProbs->front().prob == *r.confidence,
                  "label/confidence differ from the first topProbs entry", line);
            for (size_t i = 1; i < r.topProbs->size(); ++i) {
                CHECK((*r.topProbs)[i - 1].prob >= (*r.topProbs)[i].prob, "topProbs not sorted", line);
            }
        }
        return;
    }
    CHECK(r.error && r.message && !r.label && !r.confidence && !r.topProbs && !r.durationMs && !r.warnings,
          "error response with the wrong fields", line);
    // "malformed-json" is left out on purpose: it belongs to lines that never became a request,
    // and serveLine builds that response itself.
    static const std::set<std::string> codes = {"model-missing", "file-missing", "invalid-request", "helper-error"};
    CHECK(codes.count(*r.error), "unknown error code " + *r.error, line);
    if (request.type != "configure" && request.type != "classify") {
        CHECK(*r.error == "invalid-request" && *r.message == "Unsupported request type: " + request.type,
              "unsupported type answered " + *r.error + " \"" + *r.message + "\" (" +
                  std::to_string(r.message->size()) + " bytes)",
              line);
    } else if (request.type == "configure" && !request.modelPath) {
        CHECK(*r.error == "invalid-request" && *r.message == "configure requires modelPath", "configure without path",
              line);
    } else if (request.type == "classify" && !request.filePath) {
        CHECK(*r.error == "invalid-request" && *r.message == "classify requires filePath", "classify without path",
              line);
    } else if (request.type == "classify" && request.filePath->find('\0') != std::string::npos) {
        CHECK(*r.error == "invalid-request" && *r.message == "filePath contains a NUL character",
              "a path with NUL answered " + *r.error, line);
    } else if (request.type == "classify" && request.filePath->rfind(kNowhere, 0) == 0) {
        CHECK(*r.error == "file-missing", "missing file answered " + *r.error, line);
    } else if (request.type == "configure" && request.modelPath->rfind(kNowhere, 0) == 0) {
        CHECK(*r.error == "model-missing", "missing model answered " + *r.error, line);
    }
}

void serveLine(const std::string& line) {
    CHECK(isValidUtf8(line), "LineReader returned ill-formed UTF-8", line);
    CHECK(line.find('\n') == std::string::npos, "LineReader returned a line with LF", line);
    const std::optional<Reference> reference = referenceDecode(line);
    HelperRequest request;
    try {
        request = decodeRequest(line);
    } catch (const DecodingError& error) {
        // Together with the check after the try block this makes the two decoders agree both ways;
        // a line without a reference skips both.
        CHECK(!reference || !reference->decodable, "a request nlohmann reads was refused", line);
        const int64_t id = helper::extractId(line);
        if (reference) {
            // extractId reports -1 when the line holds no usable id.
            CHECK(id == reference->id.value_or(-1),
                  "extractId gave " + std::to_string(id) + ", nlohmann reads " +
                      std::to_string(reference->id.value_or(-1)),
                  line);
        }
        HelperResponse response;
        response.id = id;
        response.error = "malformed-json";
        // The decoder's own message goes through the encoder as well, so whatever text it holds
        // must survive the round trip.
        response.message = error.what();
        checkEncoding(response, line);
        return;
    } catch (const std::exception& error) {
        fail(std::string("decodeRequest threw something other than DecodingError: ") + error.what(), line);
    }
    CHECK(!reference || reference->decodable, "a line nlohmann refuses was decoded", line);
    if (reference) {
        // Must run before the paths are confined below, because the reference holds them as they
        // were sent.
        CHECK(reference->request.id == request.id && reference->request.type == request.type &&
                  reference->request.filePath == request.filePath && reference->request.modelPath == request.modelPath,
              "decoded fields differ from nlohmann's", line);
    }
    CHECK(helper::extractId(line) == request.id, "extractId differs from the decoded id", line);
    if (request.filePath) request.filePath = confineFile(*request.filePath);
    if (request.modelPath) request.modelPath = confineModel(*request.modelPath);
    const HelperResponse response = helper::handleSafely(request, classifier());
    checkAnswer(request, response, line);
    checkEncoding(response, line);
}

// A response built from the input's bytes: numbers of every kind must read back.
void checkEncoderOnBytes(const std::string& line) {
    HelperResponse r;
    double numbers[3] = {0, 0, 0};
    // A short line leaves the remaining bytes zero: 10 bytes fill the first number and two bytes
    // of the second, and the third stays 0. The id reuses the same leading bytes as the first
    // number.
    std::memcpy(numbers, line.data(), std::min(line.size(), sizeof numbers));
    int64_t id = 0;
    std::memcpy(&id, line.data(), std::min(line.size(), sizeof id));
    r.id = id;
    r.ok = true;
    r.label = line;
    r.confidence = numbers[0];
    r.durationMs = numbers[1];
    // The negated copy covers both signs, including -0.0 when the number is zero. The entries need
    // not be sorted or lie between 0 and 1, as only the encoding is checked here.
    r.topProbs = std::vector<TopProbability>{{line, numbers[2]}, {"", -numbers[2]}};
    // Control bytes, a quote, a backslash and a slash must all come out escaped; 0x7f is above the
    // control range of JSON and may stand as it is.
    r.warnings = std::vector<std::string>{line, "\x01\x1f\"\\/\x7f"};
    checkEncoding(r, line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Builds the fixtures and loads the first model before any input runs, so that cost is not
    // charged to the first one.
    classifier();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // LineReader reads from a descriptor, so the input goes into an anonymous file in memory. A
    // pipe would block once full, because the same thread writes first and reads afterwards.
    const int fd = memfd_create("request", 0);
    if (fd < 0) return 0;
    size_t written = 0;
    // write may accept fewer bytes than asked, so it continues from where the last call stopped.
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Reading and writing share one file offset, which now stands at the end; without the rewind
    // the reader would see an empty input.
    lseek(fd, 0, SEEK_SET);
    LineReader reader(fd);
    for (size_t count = 0; count < kMaxLinesPerInput; ++count) {
        std::optional<std::string> line = reader.next();
        if (!line) break;
        serveLine(*line);
        // Once per input is enough, and it comes after serveLine has checked the line to be valid
        // UTF-8.
        if (count == 0) checkEncoderOnBytes(*line);
    }
    close(fd);
    return 0;
}
