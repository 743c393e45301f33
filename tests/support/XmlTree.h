// A small XML reader for the documents the tests check (SVG pictures): elements,
// attributes in single or double quotes, text, the five predefined entities and
// numeric character references; declarations, comments and <!...> are skipped.
// Throws std::runtime_error on text that is not well-formed in these terms (a tag
// left open or closed by another name, an attribute twice, text after the root).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace coreml::testing {

struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // the character data directly inside, joined
    std::vector<XmlElement> children;

    // The attribute's value, or "" when absent.
    std::string attribute(const std::string& key) const;
    // This element and its descendants that satisfy `wanted`, in document order.
    std::vector<const XmlElement*> findAll(const std::function<bool(const XmlElement&)>& wanted) const;
    // Its own text, then that of each child and their descendants, in order.
    std::string allText() const;
};

XmlElement parseXml(const std::string& document);

}  // namespace coreml::testing
