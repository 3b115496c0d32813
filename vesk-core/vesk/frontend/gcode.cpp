#include "vesk/frontend/gcode.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk/frontend/gcode_scan.hpp"
#include "vesk/frontend/heights.hpp"
#include "vesk/json/number.hpp"
#include "vesk/json/writer.hpp"

namespace vesk {
namespace {

using sv = std::string_view;

constexpr double kTwoPi = 6.283185307179586;  // 2π as a double
// Quantized magnitudes must stay below this, a little under the 64-bit limit.
constexpr double kMaxUm = 9e18;
constexpr double kExtrudeThreshold = 1e-6;
constexpr int64_t kDefaultWidthUm = 400;
constexpr double kSagittaUm = 20.0;
constexpr int kMaxArcSegments = 4096;
constexpr double kInitialFilamentArea = 2.405281875404685;  // π·(1.75/2)²
constexpr double kPi = 3.141592653589793;

// Nearest integer, halves away from zero, when |v| < 9e18 (also false for NaN). Same result
// as std::round without the library call: below 2^52 the fraction v - trunc(v) is exact,
// and from there on every double is an integer already.
inline bool round_to_i64(double v, int64_t& out) {
    if (!(std::fabs(v) < kMaxUm)) return false;
    int64_t t = static_cast<int64_t>(v);
    const double frac = v - static_cast<double>(t);
    if (frac >= 0.5)
        ++t;
    else if (frac <= -0.5)
        --t;
    out = t;
    return true;
}

// Millimetres to micrometres, halves away from zero; only finite |v| < 9e18 is accepted.
inline bool quantize(double mm, int64_t& out) { return round_to_i64(mm * 1000.0, out); }

using namespace gcode_scan;

// Role comments resolve to a role, to "no role", or are no role comment at all.
enum class Outcome : uint8_t { Perimeter, Infill, Skin, Support, NoRole, NotRole };

struct Entry {
    sv text;
    Outcome outcome;
};

constexpr Entry kTypeTable[] = {
    {"Perimeter", Outcome::Perimeter},
    {"External perimeter", Outcome::Perimeter},
    {"Overhang perimeter", Outcome::Perimeter},
    {"Inner wall", Outcome::Perimeter},
    {"Outer wall", Outcome::Perimeter},
    {"Overhang wall", Outcome::Perimeter},
    {"WALL-OUTER", Outcome::Perimeter},
    {"WALL-INNER", Outcome::Perimeter},
    {"Floating vertical shell", Outcome::Perimeter},
    {"Floating interface shell", Outcome::Perimeter},
    {"Internal infill", Outcome::Infill},
    {"Sparse infill", Outcome::Infill},
    {"FILL", Outcome::Infill},
    {"Gap fill", Outcome::Infill},
    {"GAP-FILL", Outcome::Infill},
    {"Gap infill", Outcome::Infill},
    {"Solid infill", Outcome::Skin},
    {"Top solid infill", Outcome::Skin},
    {"Internal solid infill", Outcome::Skin},
    {"Bridge infill", Outcome::Skin},
    {"Internal Bridge", Outcome::Skin},
    {"Bridge", Outcome::Skin},
    {"BRIDGE", Outcome::Skin},
    {"SKIN", Outcome::Skin},
    {"SOLID-FILL", Outcome::Skin},
    {"Top surface", Outcome::Skin},
    {"Bottom surface", Outcome::Skin},
    {"Ironing", Outcome::Skin},
    {"Support material", Outcome::Support},
    {"Support material interface", Outcome::Support},
    {"Support", Outcome::Support},
    {"SUPPORT", Outcome::Support},
    {"Support interface", Outcome::Support},
    {"SUPPORT-INTERFACE", Outcome::Support},
    {"Support transition", Outcome::Support},
};

constexpr Entry kPlainTable[] = {
    {"; perimeter", Outcome::Perimeter},
    {"; external perimeter", Outcome::Perimeter},
    {"; overhang perimeter", Outcome::Perimeter},
    {"; outer perimeter", Outcome::Perimeter},
    {"; inner perimeter", Outcome::Perimeter},
    {"; infill", Outcome::Infill},
    {"; sparse infill", Outcome::Infill},
    {"; internal infill", Outcome::Infill},
    {"; solid layer", Outcome::Skin},
    {"; top infill", Outcome::Skin},
    {"; top solid infill", Outcome::Skin},
    {"; solid infill", Outcome::Skin},
    {"; bridge", Outcome::Skin},
    {"; bridge infill", Outcome::Skin},
    {"; support", Outcome::Support},
    {"; dense support", Outcome::Support},
    {"; support material", Outcome::Support},
    {"; support material interface", Outcome::Support},
    {"; brim", Outcome::NoRole},
    {"; skirt", Outcome::NoRole},
    {"; prime pillar", Outcome::NoRole},
};

constexpr Entry kQuotedTable[] = {
    {"Perimeter", Outcome::Perimeter},
    {"Loop", Outcome::Perimeter},
    {"Crown", Outcome::Perimeter},
    {"Infill", Outcome::Infill},
    {"Sparse Infill", Outcome::Infill},
    {"Stacked Sparse Infill", Outcome::Infill},
    {"Solid", Outcome::Skin},
    {"Support", Outcome::Support},
    {"Support Interface", Outcome::Support},
};

template <size_t N>
Outcome lookup(const Entry (&table)[N], sv text, Outcome otherwise) {
    for (const Entry& en : table)
        if (en.text == text) return en.outcome;
    return otherwise;
}

// Builds the plan; given a heights audit, fills that instead: its layers (the plan's, one for
// one) and the commanded Z of their extruding moves, with no toolpath built.
class Parser {
public:
    Parser() = default;
    explicit Parser(HeightsAudit* heights) : heights_(heights) {}
    explicit Parser(std::vector<ToolpathSpan>* spans) : spans_(spans) {}

    ParseResult run(sv text);
    void scan(sv text);
    uint64_t layer_markers() const { return layer_markers_; }

private:
    const char* line(const char* b, const char* end);
    const char* move_line(const char* b);
    void paren_line(const char* b, const char* e);
    void comment(sv c);
    const char* scan_words(const char* p, const char* e);
    void dispatch();

    void role_text(sv text);
    void role_comment(sv c);
    void set_label(sv label) {
        role_label_.assign(label.data(), label.size());
        has_label_ = true;
        label_recorded_ = false;
    }
    void clear_role() {
        role_.reset();
        has_label_ = false;
        label_recorded_ = false;
    }
    void set_outcome(Outcome o, sv label) {
        if (o == Outcome::NotRole) return;
        if (o == Outcome::NoRole)
            role_.reset();
        else
            role_ = static_cast<RegionKind>(o);
        set_label(label);
    }
    void z_announcement(sv c);
    void apply_z(double z);

    bool current_point(Point& a) {
        // Field by field: a 16-byte load of two 8-byte stores would stall.
        if (at_known_) {
            a.x = at_x_;
            a.y = at_y_;
            return true;
        }
        if (!quantize(x_, a.x) || !quantize(y_, a.y)) return false;
        at_x_ = a.x;
        at_y_ = a.y;
        at_known_ = true;
        return true;
    }
    void set_position() {  // G92
        if (has_[kE]) e_position_ = val_[kE];
        if (has_[kX]) x_ = val_[kX];
        if (has_[kY]) y_ = val_[kY];
        if (has_[kX] || has_[kY]) at_known_ = false;
        if (has_[kZ]) z_ = val_[kZ];
    }
    void linear();
    void arc(bool clockwise);
    double delta_e();
    int64_t estimate_width(double de, double distance_mm);
    int64_t estimate_width(double de, double dx, double dy);
    RegionKind resolve_role();
    void open_layer(double z);
    void append(SegmentKind kind, int64_t width, uint64_t epoch, Point a, Point b, double flow);
    void start_toolpath(SegmentKind kind, int64_t width, uint64_t epoch, Point a, Point b, double flow);
    void close_toolpath();
    void close_layer();
    void record_code(char letter, double number);
    void record_height(double z);

    // Modes and position.
    double x_ = 0, y_ = 0, z_ = 0;
    // The micrometre quantization of (x_, y_) when at_known_: a move's target is the next
    // move's start.
    int64_t at_x_ = 0, at_y_ = 0;
    bool at_known_ = false;
    double e_position_ = 0;
    bool absolute_e_ = true;
    bool relative_xyz_ = false;
    bool volumetric_e_ = false;
    double unit_scale_ = 1.0;
    double filament_area_mm2_ = kInitialFilamentArea;
    std::optional<RegionKind> role_;
    std::string role_label_;
    bool has_label_ = false;
    bool label_recorded_ = false;  // role_label_ (or its absence) is already in unknown_roles_
    bool layer_pending_ = false;
    std::optional<int64_t> z_hint_um_;
    std::optional<double> layer_height_hint_mm_;
    std::optional<int64_t> width_hint_um_;
    uint64_t width_epoch_ = 0;

    // Output under construction.
    lo::Program program_;
    bool layer_open_ = false;
    lo::Layer layer_;
    // The open toolpath; its points stay in a buffer that keeps its capacity until it closes.
    bool tp_open_ = false;
    SegmentKind tp_kind_;
    std::vector<Point> tp_points_;
    int64_t tp_width_ = 0;
    uint64_t tp_epoch_ = 0;
    double tp_flow_ = 0;
    uint64_t tp_last_line_ = 0;  // the lines count when the open toolpath last grew

    ParseDiagnostics d_;
    std::set<std::string, std::less<>> unknown_roles_;
    std::set<std::string, std::less<>> skipped_codes_;
    uint64_t seen_codes_[3][16] = {};  // G, M, T codes 0..1023 in skipped_codes_

    // Words of the current line: the command and the parameters.
    bool have_cmd_ = false;
    char letter_ = 0;
    double number_ = 0;
    double val_[kParams] = {};
    bool has_[kParams] = {};

    const char* end_ = nullptr;  // of the text

    // Scratch buffers reused across lines.
    std::string code_buf_;
    std::vector<Point> arc_pts_;

    uint64_t layer_markers_ = 0;
    HeightsAudit* heights_ = nullptr;  // when set: no plan, heights only
    // When set, one span per closed toolpath: only a layer without toolpaths is ever dropped,
    // so the spans stay in step with the plan.
    std::vector<ToolpathSpan>* spans_ = nullptr;
    uint64_t tp_first_line_ = 0;  // the lines count when the open toolpath started
    int64_t last_z_um_ = 0;            // of the open layer's last extruding move
};

void Parser::scan(sv text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // Every line that starts before `fenced` ends in a line feed, which stops every scan of
    // the fast path without a bounds check.
    const char* fenced = end;
    while (fenced != p && fenced[-1] != '\n') --fenced;  // back over the last line only
    end_ = end;
    while (p < fenced) {
        ++d_.lines;
        const char* next = move_line(p);
        p = next ? next : line(p, end);
    }
    do {
        ++d_.lines;
        p = line(p, end);
    } while (p);
    close_layer();
}

ParseResult Parser::run(sv text) {
    scan(text);
    ParseResult out;
    out.program = std::move(program_);
    d_.layers = out.program.layers.size();
    d_.extruding_toolpaths = lo::extruding_toolpath_count(out.program);
    d_.travel_toolpaths = lo::travel_toolpath_count(out.program);
    d_.unknown_roles.assign(unknown_roles_.begin(), unknown_roles_.end());
    d_.skipped_codes.assign(skipped_codes_.begin(), skipped_codes_.end());
    out.diagnostics = std::move(d_);
    return out;
}

// The dominant lines, read and executed exactly as line() would: a line comment, or "G0 ",
// "G1 ", "G2 ", "G3 " or "G92 " followed only by X, Y, Z, E, I, J, R and F words with plain
// numbers and blanks, up to the line feed or a line comment. Returns the start of the next
// line, or null (having changed nothing but the word scratch) when the line has any other
// shape. b must lie before a line feed.
[[gnu::noinline]] const char* Parser::move_line(const char* b) {
    if (b[0] != 'G') {
        if (b[0] != ';') return nullptr;
        const char* const lf = line_end(b, end_);
        comment(sv(b, static_cast<size_t>(strip_cr(b, lf) - b)));
        return lf + 1;
    }
    unsigned cmd = static_cast<unsigned>(static_cast<unsigned char>(b[1])) - 48u;
    const char* p;
    if (cmd <= 3 && b[2] == ' ') {
        p = b + 3;
    } else if (cmd == 9 && b[2] == '2' && b[3] == ' ') {
        cmd = 92;
        p = b + 4;
    } else {
        return nullptr;
    }
    std::memset(has_, 0, sizeof has_);
    for (;;) {
        const uint8_t t = kMoveBytes.t[static_cast<unsigned char>(*p)];
        if (t < kParams) {
            double v;
            p = plain_number(p + 1, v);
            if (!p) return nullptr;
            val_[t] = v * unit_scale_;  // finite: at most 15 digits times 1 or 25.4
            has_[t] = true;
        } else if (t == kMoveBlank) {
            ++p;
        } else if (t == kMoveEnd) {
            break;
        } else if (t == kMoveIgnored) {
            p = skip_number(p + 1, end_);  // as scan_words skips it; the table judges what follows
        } else if (t == kMoveComment) {
            // Interpreted before the command, which the words do not touch.
            const char* const lf = line_end(p, end_);
            comment(sv(p, static_cast<size_t>(strip_cr(p, lf) - p)));
            p = lf;
            break;
        } else {
            return nullptr;
        }
    }
    switch (cmd) {
        case 0:
        case 1:
            linear();
            break;
        case 2:
            arc(true);
            break;
        case 3:
            arc(false);
            break;
        default:
            set_position();
            break;
    }
    return p + 1;
}

// One line starting at b; returns the start of the next line, or null after the last.
// Most lines need one pass: the words are read until the line feed or the first byte
// that needs more care. A trailing carriage return is skipped like any other non-letter.
const char* Parser::line(const char* b, const char* end) {
    const char* q = scan_words(b, end);
    if (q != end && *q == '*') {  // checksum: no more words, but a comment may follow
        while (q != end && *q != '\n' && *q != ';' && *q != '(' && *q != ')') ++q;
    }
    if (q == end || *q == '\n') {
        dispatch();
        return q == end ? nullptr : q + 1;
    }
    const char* le = line_end(q, end);
    const char* e = strip_cr(b, le);
    if (*q == ';') {
        comment(sv(q, static_cast<size_t>(e - q)));
    } else {
        paren_line(b, e);
    }
    dispatch();
    return le == end ? nullptr : le + 1;
}

// A line with parentheses: they and what they enclose are dropped (nested; an unclosed
// one drops the rest of the line), then the words of what is left are read again.
void Parser::paren_line(const char* b, const char* e) {
    code_buf_.clear();
    int64_t depth = 0;
    const char* semi = nullptr;
    for (const char* q = b; q != e; ++q) {
        const char c = *q;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            if (c == ';') {
                semi = q;
                break;
            }
            code_buf_.push_back(c);
        }
    }
    // What is left holds no parenthesis, ';' or line feed: the scan stops only at '*'.
    scan_words(code_buf_.data(), code_buf_.data() + code_buf_.size());
    if (semi) comment(sv(semi, static_cast<size_t>(e - semi)));
}

bool is_layer_marker(sv c) {
    if (c == ";LAYER_CHANGE" || c == "; CHANGE_LAYER" || c == ";AFTER_LAYER_CHANGE" || c == ";BEFORE_LAYER_CHANGE")
        return true;
    if (starts(c, ";LAYER:") || starts(c, "; BEGIN_LAYER_OBJECT")) return true;
    return c.size() > 8 && starts(c, "; layer ") && is_digit(c[8]);
}

void Parser::comment(sv c) {
    if (c.size() < 2) return;  // a bare ";" says nothing
    if (starts(c, ";TYPE:")) return role_text(trim(c.substr(6)));
    if (starts(c, "; FEATURE:")) return role_text(trim(c.substr(10)));
    if (is_layer_marker(c)) {
        ++layer_markers_;
        clear_role();
        layer_pending_ = true;
        z_announcement(c);
        return;
    }
    sv rest;
    bool z = false, height = false, width = false;
    if (starts(c, ";Z:")) {
        rest = c.substr(3), z = true;
    } else if (starts(c, "; Z_HEIGHT:")) {
        rest = c.substr(11), z = true;
    } else if (starts(c, ";HEIGHT:")) {
        rest = c.substr(8), height = true;
    } else if (starts(c, "; LAYER_HEIGHT:")) {
        rest = c.substr(15), height = true;
    } else if (starts(c, ";Layer height:")) {
        rest = c.substr(14), height = true;
    } else if (starts(c, ";WIDTH:")) {
        rest = c.substr(7), width = true;
    } else if (starts(c, "; LINE_WIDTH:")) {
        rest = c.substr(13), width = true;
    }
    if (z || height || width) {
        double v;
        if (!parse_decimal(trim(rest), v) || !std::isfinite(v)) return;
        if (z) {
            apply_z(v);
        } else if (height) {
            if (v > 0) layer_height_hint_mm_ = v;
        } else {
            int64_t w;
            if (quantize(v, w) && w > 0 && width_hint_um_ != w) {
                width_hint_um_ = w;
                ++width_epoch_;
            }
        }
        return;
    }
    role_comment(c);
}

void Parser::role_text(sv text) {
    set_outcome(lookup(kTypeTable, text, Outcome::NoRole), text);
}

void Parser::role_comment(sv c) {
    if (starts(c, "; '")) {
        sv name = c.substr(3);
        if (size_t q = name.find('\''); q != sv::npos) name = name.substr(0, q);
        sv key = name;
        if (key.size() >= 5 && key.substr(key.size() - 5) == " Path") key.remove_suffix(5);
        set_outcome(lookup(kQuotedTable, key, Outcome::NoRole), name);
        return;
    }
    if (c[1] != ' ') return;  // every plain role comment starts with "; "
    set_outcome(lookup(kPlainTable, c, Outcome::NotRole), c.substr(2));
}

void Parser::z_announcement(sv c) {
    const char* const e = c.data() + c.size();
    for (const char* p = c.data(); p != e; ++p) {
        if (*p != 'z' && *p != 'Z') continue;
        const char* q = p + 1;
        for (size_t n; (n = ws_front(q, e)) != 0;) q += n;
        if (q == e || *q != '=') continue;
        ++q;
        for (size_t n; (n = ws_front(q, e)) != 0;) q += n;
        const char* r = q;
        while (r != e && (is_digit(*r) || *r == '+' || *r == '-' || *r == '.')) ++r;
        double v;
        if (parse_decimal(q, r, v) && std::isfinite(v)) {
            apply_z(v);
            return;
        }
    }
}

void Parser::apply_z(double z) {
    z_ = z;
    int64_t um;
    if (quantize(z, um))
        z_hint_um_ = um;
    else
        z_hint_um_.reset();
}

// Reads words from p until a byte of class kStop or e; returns where it stopped.
const char* Parser::scan_words(const char* p, const char* e) {
    have_cmd_ = false;
    for (int k = 0; k < kParams; ++k) has_[k] = false;
    while (p != e) {
        const char c = *p;
        const uint8_t t = kLetters.t[static_cast<unsigned char>(c)];
        if (t == 0) {
            ++p;
            continue;
        }
        if (t == kStop) return p;
        ++p;
        if (t == 1) {
            p = skip_number(p, e);
            continue;
        }
        double v;
        bool ok;
        if (t == 2) {
            if (have_cmd_) {
                p = skip_number(p, e);
                continue;
            }
            have_cmd_ = true;
            letter_ = static_cast<char>(c & ~0x20);
            p = read_number(p, e, number_, ok);
            if (!ok) number_ = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        p = read_number(p, e, v, ok);
        if (!ok) continue;
        const int k = t - 3;
        if (k != kD) v *= unit_scale_;
        if (!std::isfinite(v)) continue;
        val_[k] = v;
        has_[k] = true;
    }
    return p;
}

void Parser::dispatch() {
    if (!have_cmd_ || !std::isfinite(number_)) return;
    double number;
    if (std::fabs(number_) < 1e9) {
        int64_t t = 0;  // std::round without the library call; the sign of a zero is not used
        round_to_i64(number_, t);
        number = static_cast<double>(t);
    } else {
        number = std::round(number_);
    }
    const char letter = letter_;
    const int n = std::fabs(number) < 1e9 ? static_cast<int>(number) : -1000000000;
    if (letter == 'G') {
        switch (n) {
            case 0:
            case 1:
                return linear();
            case 2:
                return arc(true);
            case 3:
                return arc(false);
            case 10:
            case 11:
            case 17:
            case 18:
            case 19:
                return;
            case 20:
                unit_scale_ = 25.4;
                return;
            case 21:
                unit_scale_ = 1.0;
                return;
            case 90:
                relative_xyz_ = false;
                return;
            case 91:
                relative_xyz_ = true;
                return;
            case 92:
                return set_position();
            default:
                break;
        }
    } else if (letter == 'M') {
        switch (n) {
            case 82:
                absolute_e_ = true;
                return;
            case 83:
                absolute_e_ = false;
                return;
            case 200:
                if (has_[kD]) {
                    const double dia = val_[kD];
                    if (dia > 0) {
                        volumetric_e_ = true;
                        const double r = dia / 2;
                        filament_area_mm2_ = kPi * (r * r);
                    } else {
                        volumetric_e_ = false;
                    }
                }
                return;
            default:
                break;
        }
    }
    record_code(letter, number);
}

void Parser::record_code(char letter, double number) {
    // Codes 0..1023 already recorded are remembered in bits, sparing the text and the set.
    uint64_t* bits = nullptr;
    uint64_t bit = 0;
    if (number >= 0 && number < 1024) {
        const unsigned n = static_cast<unsigned>(number);
        bits = &seen_codes_[letter == 'G' ? 0 : letter == 'M' ? 1 : 2][n >> 6];
        bit = uint64_t{1} << (n & 63);
        if (*bits & bit) return;
    }
    char buf[400];
    buf[0] = letter;
    char* o;
    if (number == 0) {  // also -0, written as 0
        buf[1] = '0';
        o = buf + 2;
    } else if (std::fabs(number) < 9e18) {
        o = json::write_i64(buf + 1, static_cast<int64_t>(number));
    } else {
        // Exact decimal of a huge integral value.
        o = std::to_chars(buf + 1, buf + sizeof buf, number, std::chars_format::fixed, 0).ptr;
    }
    const sv code(buf, static_cast<size_t>(o - buf));
    if (skipped_codes_.find(code) == skipped_codes_.end()) skipped_codes_.emplace(code);
    if (bits) *bits |= bit;
}

double Parser::delta_e() {
    if (!has_[kE]) return 0.0;
    const double ev = val_[kE];
    if (absolute_e_) {
        const double de = ev - e_position_;
        e_position_ = ev;
        return de;
    }
    e_position_ += ev;
    return ev;
}

void Parser::linear() {
    if (relative_xyz_) {
        ++d_.skipped_g91_moves;
        return;
    }
    const double tx = has_[kX] ? val_[kX] : x_;
    const double ty = has_[kY] ? val_[kY] : y_;
    const double tz = has_[kZ] ? val_[kZ] : z_;
    Point a, b;
    if (!current_point(a) || !quantize(tx, b.x) || !quantize(ty, b.y)) {
        ++d_.overflow_skips;
        return;
    }
    const double de = delta_e();
    const bool extrudes = de > kExtrudeThreshold;
    if (a == b) {
        if (extrudes) ++d_.zero_length_extrudes;
    } else if (extrudes) {
        if (!layer_open_ || layer_pending_) open_layer(tz);
        if (heights_) [[unlikely]] {
            record_height(tz);
        } else {
            const int64_t w = width_hint_um_ ? *width_hint_um_ : estimate_width(de, tx - x_, ty - y_);
            const RegionKind role = role_ ? *role_ : resolve_role();
            append(SegmentKind::extrude(role), w, width_epoch_, a, b, de);
        }
    } else if (layer_open_ && !heights_) {
        append(SegmentKind::travel(), 0, 0, a, b, 0.0);
    }
    x_ = tx;
    y_ = ty;
    z_ = tz;
    at_x_ = b.x;
    at_y_ = b.y;
    at_known_ = true;
}

void Parser::arc(bool clockwise) {
    if (relative_xyz_) {
        ++d_.skipped_g91_moves;
        return;
    }
    const double tx = has_[kX] ? val_[kX] : x_;
    const double ty = has_[kY] ? val_[kY] : y_;
    const double tz = has_[kZ] ? val_[kZ] : z_;
    if (!std::isfinite(tx) || !std::isfinite(ty) || !std::isfinite(tz)) return;
    Point s, t;
    if (!quantize(x_, s.x) || !quantize(y_, s.y) || !quantize(tx, t.x) || !quantize(ty, t.y)) {
        ++d_.overflow_skips;
        return;
    }
    const double de = delta_e();
    const bool extrudes = de > kExtrudeThreshold;
    if (heights_ && (!extrudes || t != s)) {
        // Only whether it extrudes a segment matters here: it does when it ends elsewhere
        // than it starts, for the target is the last point.
        if (extrudes) {
            open_layer(tz);
            record_height(tz);
        }
        x_ = tx;
        y_ = ty;
        z_ = tz;
        at_known_ = false;
        return;
    }

    const double sx = static_cast<double>(s.x), sy = static_cast<double>(s.y);
    double cx = 0, cy = 0;
    bool centred = false;
    if (has_[kI] || has_[kJ]) {
        cx = sx + (has_[kI] ? val_[kI] : 0.0) * 1000.0;
        cy = sy + (has_[kJ] ? val_[kJ] : 0.0) * 1000.0;
        centred = true;
    } else if (has_[kR]) {
        const double r = val_[kR] * 1000.0;
        // Exact integer differences (they may exceed the 64-bit range), then rounded once.
        const double dx = static_cast<double>(static_cast<__int128>(t.x) - s.x);
        const double dy = static_cast<double>(static_cast<__int128>(t.y) - s.y);
        const double c2 = dx * dx + dy * dy;
        const double disc = 4 * r * r - c2;
        if (c2 >= 1 && disc >= 0) {
            double h = std::sqrt(disc) / std::sqrt(c2);
            if (!clockwise) h = -h;
            if (val_[kR] < 0) h = -h;
            const double m = -h;
            cx = sx + (dx - dy * m) / 2;
            cy = sy + (dy + dx * m) / 2;
            centred = true;
        }
    }

    arc_pts_.clear();
    if (centred) {
        const double ex = sx - cx, ey = sy - cy;
        const double rho = std::sqrt(ex * ex + ey * ey);
        if (!(rho >= 1) || !std::isfinite(rho)) centred = false;
        if (centred) {
            const double a0 = std::atan2(sy - cy, sx - cx);
            const double a1 = std::atan2(static_cast<double>(t.y) - cy, static_cast<double>(t.x) - cx);
            double sweep = clockwise ? a0 - a1 : a1 - a0;
            sweep = std::fmod(sweep, kTwoPi);
            if (sweep < 0) sweep += kTwoPi;
            if (sweep <= 1e-9) sweep = kTwoPi;  // ending at the start: a full circle
            double limit = sweep;
            if (rho > kSagittaUm) {
                double arg = 1 - kSagittaUm / rho;
                if (arg < -1) arg = -1;
                if (arg > 1) arg = 1;
                limit = 2 * std::acos(arg);
            }
            const double nf = std::ceil(sweep / limit);
            int n = 1;
            if (nf >= kMaxArcSegments)
                n = kMaxArcSegments;
            else if (nf >= 1)
                n = static_cast<int>(nf);
            const double signed_sweep = clockwise ? -sweep : sweep;
            for (int k = 1; k < n; ++k) {
                const double a = a0 + static_cast<double>(k) * signed_sweep / static_cast<double>(n);
                Point q;
                if (!round_to_i64(cx + rho * std::cos(a), q.x) || !round_to_i64(cy + rho * std::sin(a), q.y))
                    continue;
                arc_pts_.push_back(q);
            }
        }
    }
    arc_pts_.push_back(t);
    ++d_.arcs_flattened;

    // Drop consecutive duplicates, the start counting as the first predecessor.
    {
        Point prev = s;
        size_t kept = 0;
        for (const Point& p : arc_pts_) {
            if (p == prev) continue;
            arc_pts_[kept++] = p;
            prev = p;
        }
        arc_pts_.resize(kept);
    }

    if (arc_pts_.empty()) {
        if (extrudes) ++d_.zero_length_extrudes;
    } else if (extrudes && heights_) {
        open_layer(tz);
        record_height(tz);
    } else if (extrudes) {
        open_layer(tz);
        int64_t w;
        if (width_hint_um_) {
            w = *width_hint_um_;
        } else {
            double length_um = -0.0;
            Point prev = s;
            for (const Point& p : arc_pts_) {
                const double dx = static_cast<double>(p.x) - static_cast<double>(prev.x);
                const double dy = static_cast<double>(p.y) - static_cast<double>(prev.y);
                length_um += std::sqrt(dx * dx + dy * dy);
                prev = p;
            }
            w = estimate_width(de, length_um / 1000.0);
        }
        const SegmentKind kind = SegmentKind::extrude(resolve_role());
        Point prev = s;
        double flow = de;
        for (const Point& p : arc_pts_) {
            append(kind, w, width_epoch_, prev, p, flow);
            flow = 0.0;
            prev = p;
        }
    } else if (layer_open_) {
        Point prev = s;
        for (const Point& p : arc_pts_) {
            append(SegmentKind::travel(), 0, 0, prev, p, 0.0);
            prev = p;
        }
    }
    x_ = tx;
    y_ = ty;
    z_ = tz;
    at_known_ = false;
}

// Width of an extruding move without a width comment in effect.
int64_t Parser::estimate_width(double de, double distance_mm) {
    ++d_.estimated_width_moves;
    const double h = layer_height_hint_mm_ ? *layer_height_hint_mm_ : 0.0;
    const double area = volumetric_e_ ? 1.0 : filament_area_mm2_;
    if (de > 0 && distance_mm > 0 && h > 0) {
        int64_t w;
        if (quantize(de * area / (distance_mm * h), w) && w > 0) return w;
    }
    return kDefaultWidthUm;
}

inline double sqrt_ieee(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v)));  // no errno path
#else
    return std::sqrt(v);
#endif
}

// The same for a straight move by (dx, dy) mm; the length is needed only with a layer height.
int64_t Parser::estimate_width(double de, double dx, double dy) {
    if (!(de > 0) || !layer_height_hint_mm_) {
        ++d_.estimated_width_moves;
        return kDefaultWidthUm;
    }
    return estimate_width(de, sqrt_ieee(dx * dx + dy * dy));
}

RegionKind Parser::resolve_role() {
    if (role_) return *role_;
    ++d_.fallback_role_moves;
    if (!label_recorded_) {
        const sv label = has_label_ ? sv(role_label_) : sv("<no ;TYPE:>");
        if (unknown_roles_.find(label) == unknown_roles_.end()) unknown_roles_.emplace(label);
        label_recorded_ = true;
    }
    return RegionKind::Perimeter;
}

void Parser::open_layer(double z) {
    if (layer_open_ && !layer_pending_) return;
    close_layer();
    layer_open_ = true;
    layer_.toolpaths.clear();
    if (z_hint_um_) {
        layer_.z_um = *z_hint_um_;
    } else {
        int64_t um;
        layer_.z_um = quantize(z, um) ? um : 0;
    }
    const bool from_comment = z_hint_um_.has_value();
    z_hint_um_.reset();
    layer_pending_ = false;
    if (heights_) {
        LayerHeights& l = heights_->layers.emplace_back();
        l.index = heights_->layers.size() - 1;
        l.z_um = layer_.z_um;
        l.z_from_comment = from_comment;
    }
}

// The commanded Z of an extruding move into the open layer; beyond the quantizable range it
// saturates, which no layer's band holds.
[[gnu::noinline]] void Parser::record_height(double z) {
    int64_t um;
    if (!quantize(z, um)) um = z > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    LayerHeights& l = heights_->layers.back();
    if (l.extrusions == 0) {
        l.extrude_z_min_um = l.extrude_z_max_um = um;
        l.digest = detail::fold_height(l.digest, um);
    } else {
        if (um < l.extrude_z_min_um) l.extrude_z_min_um = um;
        if (um > l.extrude_z_max_um) l.extrude_z_max_um = um;
        if (um != last_z_um_) l.digest = detail::fold_height(l.digest, um);
    }
    last_z_um_ = um;
    ++l.extrusions;
}

bool widths_differ_join(int64_t t, int64_t w);
inline bool widths_join(int64_t t, int64_t w) { return t == w || widths_differ_join(t, w); }
bool widths_differ_join(int64_t t, int64_t w) {
    const __int128 diff = static_cast<__int128>(t) - w;
    const double adiff = static_cast<double>(diff < 0 ? -diff : diff);
    const double mx = static_cast<double>(t > w ? t : w);
    return adiff <= 0.05 * mx + 20;
}

[[gnu::always_inline]] inline void Parser::append(SegmentKind kind, int64_t width, uint64_t epoch, Point a, Point b, double flow) {
    if (!layer_open_) return;
    if (tp_open_ && tp_kind_ == kind && tp_epoch_ == epoch && widths_join(tp_width_, width)) {
        tp_points_.push_back(b);
        tp_flow_ += flow;
        tp_last_line_ = d_.lines;
        return;
    }
    start_toolpath(kind, width, epoch, a, b, flow);
}

[[gnu::noinline]] void Parser::start_toolpath(SegmentKind kind, int64_t width, uint64_t epoch, Point a, Point b, double flow) {
    close_toolpath();
    tp_open_ = true;
    tp_kind_ = kind;
    tp_points_.clear();
    tp_points_.push_back(a);
    tp_points_.push_back(b);
    tp_width_ = width;
    tp_epoch_ = epoch;
    tp_flow_ = flow;
    tp_first_line_ = tp_last_line_ = d_.lines;
}

void Parser::close_toolpath() {
    if (!tp_open_) return;
    lo::Toolpath& t = layer_.toolpaths.emplace_back();
    t.kind = tp_kind_;
    t.path.points.assign(tp_points_.begin(), tp_points_.end());  // one exact allocation
    t.width_um = tp_width_;
    if (tp_kind_.is_extrude()) t.flow_e = tp_flow_;
    tp_open_ = false;
    if (spans_) spans_->push_back(ToolpathSpan{tp_first_line_ - 1, tp_last_line_ - 1});
}

void Parser::close_layer() {
    if (!layer_open_) return;
    close_toolpath();
    if (!layer_.toolpaths.empty()) program_.layers.push_back(std::move(layer_));
    layer_ = lo::Layer{};
    layer_open_ = false;
}

}  // namespace

ParseResult parse_gcode(std::string_view text) {
    Parser p;
    return p.run(text);
}

ParseResult parse_gcode(std::string_view text, std::vector<ToolpathSpan>& spans) {
    spans.clear();
    Parser p(&spans);
    return p.run(text);
}

void detail::trace_heights(std::string_view text, HeightsAudit& out) {
    out.layers.clear();
    Parser p(&out);
    p.scan(text);
    out.layer_markers = p.layer_markers();
}

void write_parse_diagnostics(json::Writer& w, const ParseDiagnostics& d) {
    auto strings = [&](std::string_view key, const std::vector<std::string>& v) {
        w.key(key);
        w.begin_array();
        for (const std::string& s : v) w.string(s);
        w.end_array();
    };
    w.begin_object();
    w.key("lines");
    w.u64(d.lines);
    w.key("layers");
    w.u64(d.layers);
    w.key("extruding_toolpaths");
    w.u64(d.extruding_toolpaths);
    w.key("travel_toolpaths");
    w.u64(d.travel_toolpaths);
    strings("unknown_roles", d.unknown_roles);
    w.key("fallback_role_moves");
    w.u64(d.fallback_role_moves);
    w.key("estimated_width_moves");
    w.u64(d.estimated_width_moves);
    w.key("zero_length_extrudes");
    w.u64(d.zero_length_extrudes);
    w.key("arcs_flattened");
    w.u64(d.arcs_flattened);
    w.key("skipped_g91_moves");
    w.u64(d.skipped_g91_moves);
    w.key("overflow_skips");
    w.u64(d.overflow_skips);
    strings("skipped_codes", d.skipped_codes);
    w.end_object();
}

std::string diagnostics_to_json(const ParseDiagnostics& d) {
    json::Writer w(512);
    write_parse_diagnostics(w, d);
    return w.take();
}

}  // namespace vesk
