#include "vesk/ir/artifact.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <deque>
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

// The members of one open object while its syntax is checked: each key and the offset
// just past its colon (where the plan reader will stand when it meets the member).
struct KeyAt {
    std::string_view key;
    std::size_t at;
};

// Checks the syntax of one value and lists the members of repeated keys, except the last
// of each key in its object (the members a generic reader would overwrite), by the
// offsets just past their colons. `keys` is shared working storage for the open objects; `escaped` owns the
// keys that held escapes (the reader's view of them does not outlive the next member).
// Repeats are found by sorting an object's keys when it closes, so that an object of n
// keys costs n log n, not n^2.
bool scan_value(Reader& r, std::vector<std::size_t>& shadowed, std::vector<KeyAt>& keys,
                std::deque<std::string>& escaped) {
    const Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("any valid JSON value")) return false;
        json::ReaderAccess::Cursor& I = json::ReaderAccess::cursor(r);
        const std::size_t base = keys.size();
        std::string_view key;
        while (r.next_key(key)) {
            if (!key.empty() && (key.data() < I.begin || key.data() >= I.end)) key = escaped.emplace_back(key);
            keys.push_back(KeyAt{key, static_cast<std::size_t>(I.p - I.begin)});
            if (!scan_value(r, shadowed, keys, escaped)) return false;
        }
        if (r.failed()) return false;
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(base);
        if (keys.end() - first > 1) {
            // By key, then by place: in each run of one key all but the last are passed over.
            std::sort(first, keys.end(), [](const KeyAt& x, const KeyAt& y) {
                return x.key != y.key ? x.key < y.key : x.at < y.at;
            });
            for (auto it = first; it + 1 != keys.end(); ++it)
                if (it->key == (it + 1)->key) shadowed.push_back(it->at);
        }
        keys.resize(base);
        return true;
    }
    if (k == Kind::Array) {
        if (!r.begin_array("any valid JSON value")) return false;
        while (r.next_element())
            if (!scan_value(r, shadowed, keys, escaped)) return false;
        return !r.failed();
    }
    return r.skip_value();
}

ArtifactError malformed(std::string reader_message) {
    return ArtifactError{ArtifactErrorKind::Malformed, "malformed versioned artifact: " + std::move(reader_message)};
}

struct Envelope {
    uint64_t schema_version = 0;
    std::string kind;
    std::size_t program_offset = 0;  // where the program value starts in the text
    // The program's members of repeated keys but the last of each (offsets past the colon).
    std::vector<std::size_t> shadowed;
};

bool read_version(Reader& r, Envelope& e) { return r.read_uint(e.schema_version, 4294967295ULL, "u32"); }

bool read_kind(Reader& r, Envelope& e) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    e.kind.assign(s);
    return true;
}

bool read_program_value(Reader& r, Envelope& e) {
    json::ReaderAccess::Cursor& I = json::ReaderAccess::cursor(r);
    I.ws();
    e.program_offset = static_cast<std::size_t>(I.p - I.begin);
    std::vector<KeyAt> keys;
    std::deque<std::string> escaped;
    if (!scan_value(r, e.shadowed, keys, escaped)) return false;
    // Inner objects close first: their entries come before those of the objects around them.
    std::sort(e.shadowed.begin(), e.shadowed.end());
    return true;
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
    if (e.kind != kArtifactKind) {
        // The found kind as given, but no more of it than a message should quote.
        std::string m = "expected a " + std::string(kArtifactKind) + " artifact, found ";
        json::append_excerpt(m, e.kind);
        return ArtifactError{ArtifactErrorKind::WrongKind, std::move(m)};
    }

    // The plan is read in place by the plan reader, so that its rules and the positions
    // in its messages are those of the artifact's own text; a repeated key inside it keeps
    // its last value, the earlier ones being passed over as if absent.
    lo::Program p;
    Reader r(text);
    json::ReaderAccess::cursor(r).p = text.data() + e.program_offset;
    r.pass_over_members(e.shadowed.data(), e.shadowed.size());
    if (!read_lo_program(r, p)) return malformed(r.take_error().message);
    return p;
}

U128 canonical_hash(const lo::Program& p) {
    Fnv128 h;
    canonical_bytes(h, p);
    return h.value();
}

}  // namespace vesk
