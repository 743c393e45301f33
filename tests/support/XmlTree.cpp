/*
 * Turns an XML text into a tree of XmlElement values and answers questions about that tree. One
 * cursor moves forward through the text: the prolog is skipped, the root is read by recursive
 * descent, and only skippable matter may follow it. Attribute values and character data are cut
 * out raw and then decoded to UTF-8. A broken rule throws and no partial tree is returned.
 * Searching and text collection walk the finished tree depth first, a parent before its children.
 */
#include "support/XmlTree.h"

#include <cctype>
#include <stdexcept>

namespace coreml::testing {
namespace {

// Good for one document() call, since the cursor is not put back to the start.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    XmlElement document() {
        skipMisc();
        if (!startsWith("<")) fail("no root element");
        XmlElement root = element();
        skipMisc();
        if (pos_ != text_.size()) fail("text after the root element");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("XML: " + what + " at byte " + std::to_string(pos_));
    }
    bool startsWith(const char* prefix) const {
        // At the end of the text compare() sees an empty piece and gives false, so callers need no
        // bounds check. It would throw if pos_ passed text_.size().
        return text_.compare(pos_, std::char_traits<char>::length(prefix), prefix) == 0;
    }
    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    void skipPast(const char* end) {
        const size_t found = text_.find(end, pos_);
        if (found == std::string::npos) fail(std::string("no ") + end);
        pos_ = found + std::char_traits<char>::length(end);
    }
    // Declarations, comments and white space between elements.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (startsWith("<?")) {
                skipPast("?>");
            } else if (startsWith("<!--")) {
                // Tested before the general "<!" case, which stops at the first '>': a comment
                // such as <!-- a > b --> would end too early there.
                skipPast("-->");
            } else if (startsWith("<!")) {
                skipPast(">");
            } else {
                return;
            }
        }
    }
    // The cast keeps bytes above 0x7F from reaching isalnum as negative values, which is
    // undefined. An empty name is an error, which also ends the attribute loop in element() when
    // the text runs out inside a tag.
    std::string name() {
        const size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '-' ||
                                       text_[pos_] == '_' || text_[pos_] == ':' || text_[pos_] == '.')) {
            ++pos_;
        }
        if (pos_ == start) fail("a name was expected");
        return text_.substr(start, pos_ - start);
    }
    // One pass over the raw text, so output is not decoded again: "&amp;lt;" gives "&lt;". Errors
    // here carry no byte position because i counts within `raw`, not within the document.
    std::string decoded(const std::string& raw) const {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t end = raw.find(';', i);
            if (end == std::string::npos) throw std::runtime_error("XML: an entity without ';'");
            const std::string entity = raw.substr(i + 1, end - i - 1);
            if (entity == "amp")
                out += '&';
            else if (entity == "lt")
                out += '<';
            else if (entity == "gt")
                out += '>';
            else if (entity == "quot")
                out += '"';
            else if (entity == "apos")
                out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                // The code point is written as one to four UTF-8 bytes. &#233; is 0xE9, giving
                // 0xC3 0xA9; &#x20AC; gives 0xE2 0x82 0xAC.
                const unsigned long code =
                    entity[1] == 'x' ? std::stoul(entity.substr(2), nullptr, 16) : std::stoul(entity.substr(1));
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else if (code < 0x10000) {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (code >> 18));
                    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
            } else {
                throw std::runtime_error("XML: unknown entity &" + entity + ";");
            }
            // Rests on the ';', which the loop's ++i then steps over.
            i = end;
        }
        return out;
    }
    // Expects the cursor on '<' and leaves it just past the element's end. Nested elements
    // recurse, so stack use grows with the depth of the document.
    XmlElement element() {
        ++pos_;  // '<'
        XmlElement element;
        element.name = name();
        for (;;) {
            skipSpace();
            if (startsWith("/>")) {
                pos_ += 2;
                return element;
            }
            if (startsWith(">")) {
                ++pos_;
                break;
            }
            const std::string key = name();
            skipSpace();
            if (!startsWith("=")) fail("'=' expected after " + key);
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) fail("a quoted value expected");
            // The value ends at the same kind of quote that opened it, so the other kind may stand
            // inside.
            const char quote = text_[pos_++];
            const size_t end = text_.find(quote, pos_);
            if (end == std::string::npos) fail("an attribute value left open");
            const std::string raw = text_.substr(pos_, end - pos_);
            // Checked on the raw text, before decoding, so that "&lt;" remains allowed.
            if (raw.find('<') != std::string::npos) fail("'<' in an attribute value");
            if (!element.attributes.emplace(key, decoded(raw)).second) fail("attribute " + key + " twice");
            pos_ = end + 1;
        }
        for (;;) {
            const size_t next = text_.find('<', pos_);
            if (next == std::string::npos) fail("element " + element.name + " left open");
            // Pieces around children and comments are joined, and their place among the children
            // is lost: "a<b/>c" gives the text "ac".
            element.text += decoded(text_.substr(pos_, next - pos_));
            pos_ = next;
            if (startsWith("</")) {
                pos_ += 2;
                if (name() != element.name) fail("element " + element.name + " closed by another name");
                skipSpace();
                if (!startsWith(">")) fail("'>' expected");
                ++pos_;
                return element;
            }
            if (startsWith("<!--")) {
                skipPast("-->");
                continue;
            }
            // `this->` is needed because the local variable `element` hides the method.
            element.children.push_back(this->element());
        }
    }

    // Not a copy: the string must outlive the reader.
    const std::string& text_;
    size_t pos_ = 0;
};

void collect(const XmlElement& element, const std::function<bool(const XmlElement&)>& wanted,
             std::vector<const XmlElement*>& found) {
    if (wanted(element)) found.push_back(&element);
    for (const XmlElement& child : element.children) collect(child, wanted, found);
}

}  // namespace

// An absent attribute and one with an empty value look the same here; search `attributes` to tell
// them apart.
std::string XmlElement::attribute(const std::string& key) const {
    const auto found = attributes.find(key);
    return found == attributes.end() ? "" : found->second;
}

// The pointers lead into this tree, so they hold only while it lives and its child vectors are
// unchanged.
std::vector<const XmlElement*> XmlElement::findAll(const std::function<bool(const XmlElement&)>& wanted) const {
    std::vector<const XmlElement*> found;
    collect(*this, wanted, found);
    return found;
}

// Not strict document order when text follows a child: <t>a<b>x</b>c</t> gives "acx".
std::string XmlElement::allText() const {
    std::string all = text;
    for (const XmlElement& child : children) all += child.allText();
    return all;
}

XmlElement parseXml(const std::string& document) { return Reader(document).document(); }

}  // namespace coreml::testing
