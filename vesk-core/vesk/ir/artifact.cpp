#include "vesk/ir/artifact.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/ir/lo_json.hpp"
#include "vesk/json/reader_impl.hpp"
#include "vesk/json/writer.hpp"

namespace vesk {

namespace {

using json::Reader;
using Kind = Reader::Kind;

// Members in ascending byte order of their keys.
void write_sorted_program(json::Writer& w, const lo::Program& p) {
    w.begin_object();
    w.key("layers");
    w.begin_array();
    for (const lo::Layer& layer : p.layers) {
        w.begin_object();
        w.key("toolpaths");
        w.begin_array();
        for (const lo::Toolpath& tp : layer.toolpaths) {
            w.begin_object();
            if (tp.flow_e) {
                w.key("flow_e");
                w.f64(*tp.flow_e);  // non-finite as null, the member kept
            }
            w.key("kind");
            if (tp.kind.is_travel()) {
                w.string("Travel");
            } else {
                w.begin_object();
                w.key("Extrude");
                w.string(region_kind_name(tp.kind.role()));
                w.end_object();
            }
            w.key("path");
            w.begin_object();
            w.key("points");
            w.begin_array();
            for (const Point& pt : tp.path.points) {
                w.begin_object();
                w.key("x");
                w.i64(pt.x);
                w.key("y");
                w.i64(pt.y);
                w.end_object();
            }
            w.end_array();
            w.end_object();
            w.key("width_um");
            w.i64(tp.width_um);
            w.end_object();
        }
        w.end_array();
        w.key("z_um");
        w.i64(layer.z_um);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// Checks the syntax of one value; sets `dup` when an object inside it has a key twice.
// `keys` is shared working storage for the keys of the open objects. An object's keys are
// sorted once it closes, so that an object of many keys costs n log n, not n^2.
bool scan_value(Reader& r, bool& dup, std::vector<std::string>& keys) {
    const Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("any valid JSON value")) return false;
        const std::size_t base = keys.size();
        std::string_view key;
        while (r.next_key(key)) {
            if (!dup) keys.emplace_back(key);
            if (!scan_value(r, dup, keys)) return false;
        }
        if (!dup) {
            const auto first = keys.begin() + static_cast<std::ptrdiff_t>(base);
            std::sort(first, keys.end());
            dup = std::adjacent_find(first, keys.end()) != keys.end();
        }
        keys.resize(base);
        return !r.failed();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("any valid JSON value")) return false;
        while (r.next_element())
            if (!scan_value(r, dup, keys)) return false;
        return !r.failed();
    }
    return r.skip_value();
}

// A generic JSON value, for the rare plan whose objects repeat a key: the last value of
// a repeated key wins, as a generic reader keeps it.
// A member is its own struct rather than a std::pair: a pair may not hold the still
// incomplete Generic (clang rejects that where GCC lets it pass).
struct Generic {
    struct Member;
    Kind kind = Kind::Null;
    std::string text;  // number literal, string contents, true or false
    std::vector<Generic> items;
    std::vector<Member> members;
};

struct Generic::Member {
    std::string first;
    Generic second;
};

bool read_generic(Reader& r, Generic& out) {
    out.kind = r.peek();
    switch (out.kind) {
        case Kind::Object: {
            if (!r.begin_object("any valid JSON value")) return false;
            // Where each key's member is, so that a wide object is read in linear time.
            std::unordered_map<std::string, std::size_t> index;
            std::string_view key;
            while (r.next_key(key)) {
                const auto [at, fresh] = index.try_emplace(std::string(key), out.members.size());
                if (fresh) out.members.push_back(Generic::Member{at->first, Generic{}});
                Generic& slot = out.members[at->second].second;
                if (!fresh) slot = Generic{};
                if (!read_generic(r, slot)) return false;
            }
            return !r.failed();
        }
        case Kind::Array:
            if (!r.begin_array("any valid JSON value")) return false;
            while (r.next_element()) {
                out.items.emplace_back();
                if (!read_generic(r, out.items.back())) return false;
            }
            return !r.failed();
        case Kind::String: {
            std::string_view s;
            if (!r.read_string(s)) return false;
            out.text = s;
            return true;
        }
        case Kind::Number: {
            Reader::Impl& I = r.impl();
            I.ws();
            Reader::Impl::Number n;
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
            return r.skip_value();  // null, or the reader's error
    }
}

void write_generic(json::Writer& w, const Generic& v) {
    switch (v.kind) {
        case Kind::Object:
            w.begin_object();
            for (const auto& [key, value] : v.members) {
                w.key(key);
                write_generic(w, value);
            }
            w.end_object();
            break;
        case Kind::Array:
            w.begin_array();
            for (const Generic& item : v.items) write_generic(w, item);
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

ArtifactError malformed(std::string reader_message) {
    return ArtifactError{ArtifactErrorKind::Malformed, "malformed versioned artifact: " + std::move(reader_message)};
}

struct Envelope {
    uint64_t schema_version = 0;
    std::string kind;
    std::size_t program_offset = 0;  // where the program value starts in the text
    bool repeated_keys = false;      // some object inside the program repeats a key
};

bool read_version(Reader& r, Envelope& e) { return r.read_uint(e.schema_version, 4294967295ULL, "u32"); }

bool read_kind(Reader& r, Envelope& e) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    e.kind.assign(s);
    return true;
}

bool read_program_value(Reader& r, Envelope& e) {
    Reader::Impl& I = r.impl();
    I.ws();
    e.program_offset = static_cast<std::size_t>(I.p - I.begin);
    std::vector<std::string> keys;
    return scan_value(r, e.repeated_keys, keys);
}

constexpr std::string_view kEnvelopeLen = "struct Envelope with 3 elements";

bool read_envelope(Reader& r, Envelope& e) {
    const Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("struct Envelope")) return false;
        bool hv = false, hk = false, hp = false;
        std::string_view key;
        while (r.next_key(key)) {
            bool* seen = key == "schema_version" ? &hv : key == "kind" ? &hk : key == "program" ? &hp : nullptr;
            if (!seen) {
                if (!r.skip_value()) return false;
                continue;
            }
            if (*seen) {
                r.fail_duplicate_field(key);
                return false;
            }
            *seen = true;
            const bool ok = seen == &hv ? read_version(r, e) : seen == &hk ? read_kind(r, e) : read_program_value(r, e);
            if (!ok) return false;
        }
        if (r.failed()) return false;
        if (!hv) r.fail_missing_field("schema_version");
        else if (!hk) r.fail_missing_field("kind");
        else if (!hp) r.fail_missing_field("program");
        return !r.failed() && r.finish();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("struct Envelope")) return false;
        bool (*const fields[3])(Reader&, Envelope&) = {read_version, read_kind, read_program_value};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!r.next_element()) {
                if (!r.failed()) r.fail_invalid_length(i, kEnvelopeLen);
                return false;
            }
            if (!fields[i](r, e)) return false;
        }
        if (r.next_element()) {
            std::size_t n = 4;
            if (!r.skip_value()) return false;
            while (r.next_element()) {
                if (!r.skip_value()) return false;
                ++n;
            }
            if (!r.failed()) r.fail_invalid_length(n, kEnvelopeLen);
            return false;
        }
        return !r.failed() && r.finish();
    }
    r.fail_invalid_type("struct Envelope");
    return false;
}

}  // namespace

std::string export_versioned(const lo::Program& p) {
    json::Writer w;
    w.begin_object();
    w.key("schema_version");
    w.u64(kArtifactSchemaVersion);
    w.key("kind");
    w.string(kArtifactKind);
    w.key("program");
    write_sorted_program(w, p);
    w.end_object();
    return w.take();
}

std::variant<lo::Program, ArtifactError> import_versioned(std::string_view text) {
    Envelope e;
    {
        Reader r(text);
        if (!read_envelope(r, e)) return malformed(r.take_error().message);
    }
    if (e.schema_version != kArtifactSchemaVersion)
        return ArtifactError{ArtifactErrorKind::UnsupportedVersion,
                             "schema version " + std::to_string(e.schema_version) +
                                 " is not supported (this build reads version " +
                                 std::to_string(kArtifactSchemaVersion) +
                                 "); migrate the artifact rather than loading it blindly"};
    if (e.kind != kArtifactKind)
        return ArtifactError{ArtifactErrorKind::WrongKind,
                             "expected a " + std::string(kArtifactKind) + " artifact, found " + e.kind};

    lo::Program p;
    if (!e.repeated_keys) {
        // Read in place; positions in messages are those of the artifact's text.
        Reader r(text);
        r.impl().p = text.data() + e.program_offset;
        if (!read_lo_program(r, p)) return malformed(r.take_error().message);
        return p;
    }
    // Collapse repeated keys (last wins), then read the result as a plan.
    Generic value;
    {
        Reader r(text);
        r.impl().p = text.data() + e.program_offset;
        if (!read_generic(r, value)) return malformed(r.take_error().message);
    }
    json::Writer w;
    write_generic(w, value);
    value = Generic{};
    Result<lo::Program> read = lo_program_from_json(w.text());
    if (!read) return malformed(std::move(read).error().message);
    return std::move(read).value();
}

U128 canonical_hash(const lo::Program& p) {
    Fnv128 h;
    canonical_bytes(h, p);
    return h.value();
}

}  // namespace vesk
