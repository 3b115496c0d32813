// Versioned artifact reader: any text is rejected with a message of the kind its first
// failing check names, or reads as a plan whose export imports back equal, with the same
// canonical hash, the export being a fixed point of import-export.
//
// Repeated keys inside the plan: against an oracle that reads the plan as a generic
// document keeping the last value of a repeated key (a tree of values, rebuilt here
// independently of the reader's in-place path), writes it out and reads that with the
// plain plan reader. The artifact must read the same plan, or fail where the oracle's
// plan fails, with a position inside the artifact's own text.
//   - An input starting with byte 0x01 is the plan's text alone (the rest of the input),
//     wrapped here in a valid envelope.
//   - Any other input is the whole artifact; the oracle applies when its envelope is an
//     object or array of the three members, each once, version 1 and the right kind.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "check.hpp"
#include "vesk/ir/artifact.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/json/reader_impl.hpp"
#include "vesk/json/writer.hpp"

using vesk::fuzz::check;

namespace {

using vesk::json::Reader;
using Kind = Reader::Kind;

// A generic JSON value; an object keeps its keys in first-seen order, each with its last
// value. A member is its own struct: a std::pair may not hold the still incomplete Value.
struct Value {
    struct Member;
    Kind kind = Kind::Null;
    std::string text;  // number literal, string contents, true or false
    std::vector<Value> items;
    std::vector<Member> members;
};

struct Value::Member {
    std::string first;
    Value second;
};

bool read_value(Reader& r, Value& out) {
    out.kind = r.peek();
    switch (out.kind) {
        case Kind::Object: {
            if (!r.begin_object("any value")) return false;
            std::map<std::string, std::size_t> at;
            std::string_view key;
            while (r.next_key(key)) {
                const auto [it, fresh] = at.emplace(std::string(key), out.members.size());
                if (fresh) out.members.push_back(Value::Member{it->first, Value{}});
                Value& slot = out.members[it->second].second;
                slot = Value{};
                if (!read_value(r, slot)) return false;
            }
            return !r.failed();
        }
        case Kind::Array:
            if (!r.begin_array("any value")) return false;
            while (r.next_element()) {
                out.items.emplace_back();
                if (!read_value(r, out.items.back())) return false;
            }
            return !r.failed();
        case Kind::String: {
            std::string_view s;
            if (!r.read_string(s)) return false;
            out.text = s;
            return true;
        }
        case Kind::Number: {
            vesk::json::ReaderAccess::Cursor& I = vesk::json::ReaderAccess::cursor(r);
            I.ws();
            vesk::json::ReaderAccess::Cursor::Number n;
            if (!I.scan_number(n)) return false;
            out.text.assign(n.start, n.stop);
            return true;
        }
        case Kind::Bool: {
            bool b;
            if (!r.read_bool(b)) return false;
            out.text = b ? "true" : "false";
            return true;
        }
        default:
            return r.skip_value();
    }
}

void write_value(vesk::json::Writer& w, const Value& v) {
    switch (v.kind) {
        case Kind::Object:
            w.begin_object();
            for (const auto& [key, value] : v.members) {
                w.key(key);
                write_value(w, value);
            }
            w.end_object();
            break;
        case Kind::Array:
            w.begin_array();
            for (const Value& item : v.items) write_value(w, item);
            w.end_array();
            break;
        case Kind::String:
            w.string(v.text);
            break;
        case Kind::Number:
        case Kind::Bool: {
            std::size_t depth = 0;
            w.raw_value(depth) += v.text;
            break;
        }
        default:
            w.null();
    }
}

// The plan value of a well-formed envelope of version 1 and the right kind, or null.
const Value* program_of(const Value& doc) {
    const Value *version = nullptr, *kind = nullptr, *program = nullptr;
    if (doc.kind == Kind::Array) {
        if (doc.items.size() != 3) return nullptr;
        version = &doc.items[0];
        kind = &doc.items[1];
        program = &doc.items[2];
    } else if (doc.kind == Kind::Object) {
        // The oracle keeps the last of a repeated member; the reader rejects the envelope.
        return nullptr;
    } else {
        return nullptr;
    }
    if (version->kind != Kind::Number || version->text != "1") return nullptr;
    if (kind->kind != Kind::String || kind->text != vesk::kArtifactKind) return nullptr;
    return program;
}

// The object form: each envelope member once (checked on the text, since the oracle's
// tree has already merged repeats).
const Value* program_of_object(std::string_view text, const Value& doc) {
    if (doc.kind != Kind::Object) return nullptr;
    Reader r(text);
    if (!r.begin_object("envelope")) return nullptr;
    int seen[3] = {0, 0, 0};
    std::string_view key;
    while (r.next_key(key)) {
        if (key == "schema_version") ++seen[0];
        if (key == "kind") ++seen[1];
        if (key == "program") ++seen[2];
        if (!r.skip_value()) return nullptr;
    }
    if (seen[0] != 1 || seen[1] != 1 || seen[2] != 1) return nullptr;
    const Value *version = nullptr, *kind = nullptr, *program = nullptr;
    for (const auto& [k, v] : doc.members) {
        if (k == "schema_version") version = &v;
        if (k == "kind") kind = &v;
        if (k == "program") program = &v;
    }
    if (version->kind != Kind::Number || version->text != "1") return nullptr;
    if (kind->kind != Kind::String || kind->text != vesk::kArtifactKind) return nullptr;
    return program;
}

// "line L column C" of a message lies within the text. The message may quote the input
// (which may hold the same words): the position is the occurrence followed by the end of
// the message or by the path in parentheses.
void check_position(std::string_view message, std::string_view text) {
    std::size_t lines = 1, longest = 0, current = 0;
    for (char c : text) {
        if (c == '\n') {
            ++lines;
            longest = std::max(longest, current);
            current = 0;
        } else {
            ++current;
        }
    }
    longest = std::max(longest, current);
    auto number = [&](std::size_t& k, std::size_t& out) {
        const std::size_t from = k;
        out = 0;
        while (k < message.size() && message[k] >= '0' && message[k] <= '9' && k - from < 19)
            out = out * 10 + static_cast<std::size_t>(message[k++] - '0');
        return k > from;
    };
    for (std::size_t at = message.find(" at line "); at != std::string_view::npos;
         at = message.find(" at line ", at + 1)) {
        std::size_t k = at + 9, line = 0, column = 0;
        if (!number(k, line) || message.substr(k, 8) != " column ") continue;
        k += 8;
        if (!number(k, column)) continue;
        if (k != message.size() && message.substr(k, 2) != " (") continue;
        check(line >= 1 && line <= lines && column <= longest);
        return;
    }
    check(false);
}

void against_oracle(std::string_view text, const std::variant<vesk::lo::Program, vesk::ArtifactError>& got) {
    Value doc;
    {
        Reader r(text);
        if (!read_value(r, doc) || !r.finish()) return;  // not a document: nothing to compare
    }
    const Value* program = doc.kind == Kind::Array ? program_of(doc) : program_of_object(text, doc);
    if (!program) return;
    vesk::json::Writer w;
    write_value(w, *program);
    auto want = vesk::lo_program_from_json(w.text());
    if (want.ok()) {
        const auto* p = std::get_if<vesk::lo::Program>(&got);
        check(p != nullptr && *p == *want);
    } else {
        const auto* err = std::get_if<vesk::ArtifactError>(&got);
        check(err != nullptr && err->kind == vesk::ArtifactErrorKind::Malformed);
        check_position(err->message, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string wrapped;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] == 0x01) {
        wrapped = "{\"schema_version\": 1, \"kind\": \"vesk.lo.program\",\n\"program\": ";
        wrapped.append(text.substr(1));
        wrapped += "\n}";
        text = wrapped;
    }
    const auto read = vesk::import_versioned(text);
    if (const auto* err = std::get_if<vesk::ArtifactError>(&read)) {
        check(!err->message.empty());
        if (err->kind == vesk::ArtifactErrorKind::Malformed) check_position(err->message, text);
        if (err->kind == vesk::ArtifactErrorKind::WrongKind) check(err->message.size() <= 43 + 64 + 3);
    } else {
        const vesk::lo::Program& p = std::get<vesk::lo::Program>(read);
        const std::string out = vesk::export_versioned(p);
        const auto back = vesk::import_versioned(out);
        const auto* q = std::get_if<vesk::lo::Program>(&back);
        check(q != nullptr && *q == p);
        check(vesk::canonical_hash(*q) == vesk::canonical_hash(p));
        check(vesk::export_versioned(*q) == out);
    }
    against_oracle(text, read);
    return 0;
}
