// A strict JSON parser for the tests that read the library's JSON files (packet captures): the
// document as a tree of values, and a file's text.
#ifndef BRIVANE_JSON_PARSER_H
#define BRIVANE_JSON_PARSER_H

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brivane_test {

// A JSON value and a strict parser (RFC 8259 grammar; numbers kept as doubles).
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // Returns the first member with the key, so when a key is repeated the earliest one wins. The
    // pointer leads into members and holds only while that vector is unchanged.
    const Json* get(const std::string& key) const {
        for (const auto& member : members) {
            if (member.first == key) {
                return &member.second;
            }
        }
        return nullptr;
    }
    // A missing key and a value of another kind both give "<missing>".
    std::string string_at(const std::string& key) const {
        const Json* value = get(key);
        return value && value->kind == String ? value->text : "<missing>";
    }
    // Gives -1.0 for a missing key or a value that is no number, so a stored -1 looks the same as
    // an absent one; use get to tell them apart.
    double number_at(const std::string& key) const {
        const Json* value = get(key);
        return value && value->kind == Number ? value->number : -1.0;
    }
};

class JsonParser {
public:
    // Keeps a reference, not a copy: the text must outlive the parser.
    explicit JsonParser(const std::string& text) : s_(text) {}
    // False for anything that is not exactly one JSON value (surrounded by blanks).
    bool parse(Json* value) {
        // The blanks and the end are checked after the value, so "1 2" fails although its first
        // value parses. Strings, items and members are appended, so the caller passes a fresh
        // Json.
        const bool ok = parse_value(value, 0);
        skip_blanks();
        return ok && i_ == s_.size();
    }

private:
    const std::string& s_;
    size_t i_ = 0;

    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
            ++i_;
        }
    }
    // Blanks before the character are skipped even when it does not match; the character itself is
    // consumed only on a match.
    bool take(char c) {
        skip_blanks();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool parse_string(std::string* out) {
        if (!take('"')) {
            return false;
        }
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') {
                return true;
            }
            // Control characters must come escaped. Without the cast, UTF-8 bytes from 0x80 up
            // would be negative where char is signed, and be refused here too.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i_ >= s_.size()) {
                return false;
            }
            const char e = s_[i_++];
            // The two strings run in parallel: 'n' is at index 5 in the first, and index 5 of the
            // second is the line feed.
            const std::string simple = "\"\\/bfnrt";
            const std::string meaning = "\"\\/\b\f\n\r\t";
            if (simple.find(e) != std::string::npos) {
                *out += meaning[simple.find(e)];
            } else if (e == 'u' && i_ + 4 <= s_.size()) {
                const unsigned long code = std::stoul(s_.substr(i_, 4), nullptr, 16);
                i_ += 4;
                *out += static_cast<char>(code < 0x80 ? code : '?');
            } else {
                return false;
            }
        }
        return false;
    }
    bool parse_value(Json* value, int depth) {
        skip_blanks();
        // The outermost value has depth 0, so 65 nested arrays still parse and a 66th fails. This
        // bounds the recursion.
        if (i_ >= s_.size() || depth > 64) {
            return false;
        }
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            value->kind = object ? Json::Object : Json::Array;
            ++i_;
            // An empty container ends here, since the loop below demands a value after each comma;
            // that is also why "[1,]" fails.
            if (take(object ? '}' : ']')) {
                return true;
            }
            do {
                Json item;
                std::string key;
                if (object && (!parse_string(&key) || !take(':'))) {
                    return false;
                }
                if (!parse_value(&item, depth + 1)) {
                    return false;
                }
                if (object) {
                    value->members.emplace_back(key, item);
                } else {
                    value->items.push_back(item);
                }
            } while (take(','));
            return take(object ? '}' : ']');
        }
        if (c == '"') {
            value->kind = Json::String;
            return parse_string(&value->text);
        }
        for (const char* literal : {"true", "false", "null"}) {
            if (s_.compare(i_, strlen(literal), literal) == 0) {
                // true and false both become Bool; which of them it was is not kept.
                value->kind = literal[0] == 'n' ? Json::Null : Json::Bool;
                i_ += strlen(literal);
                return true;
            }
        }
        size_t end = i_;
        while (end < s_.size() && strchr("+-0123456789.eE", s_[end])) {
            ++end;
        }
        // No number character at all: an unknown word, or a bracket where a value was due.
        if (end == i_) {
            return false;
        }
        value->kind = Json::Number;
        value->number = std::stod(s_.substr(i_, end - i_));
        i_ = end;
        return true;
    }
};

// A file that cannot be opened gives an empty string, which parse then refuses.
inline std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace brivane_test

#endif
