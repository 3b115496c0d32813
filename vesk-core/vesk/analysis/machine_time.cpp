/*
 * Estimates how long G-code takes on the machine that the text itself describes, with the caller's
 * fallback supplying the first accelerations and junction deviation. One Estimator makes two
 * passes: it first searches the whole text for machine limits and for SET_VELOCITY_LIMIT, then
 * reads line by line, updating modes or queueing straight blocks. The planner lowers block speeds
 * backwards and forwards over a look-ahead queue and books the time of the oldest blocks. Booking
 * therefore lags behind reading, so blocks carry their own layer and role, time marks wait for a
 * block count, and dwells empty the queue first. The finished report can then be written as JSON.
 */
#include "vesk/analysis/machine_time.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "vesk/frontend/gcode_scan.hpp"
#include "vesk/json/writer.hpp"

namespace vesk {
namespace {

using namespace gcode_scan;

// Stands for "no limit": std::min with it leaves the other operand, and an infinite acceleration
// makes a block run at constant speed.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Index order shared by the four-element arrays. E comes last, so a loop over the first three
// touches the head's axes alone.
constexpr int kX = 0, kY = 1, kZ = 2, kE = 3;
// Blocks held for look-ahead; half of them are timed whenever the queue fills, so every
// timed block was planned with at least kQueue / 2 blocks after it (more than firmware holds).
constexpr size_t kQueue = 128;
// A firmware's feed rate before the file gives one (25 mm/s) and its chord length for arcs.
constexpr double kInitialFeed = 25.0;
constexpr double kArcChordMm = 1.0;
// Bounds the work one arc can cause. Beyond 65536 mm of arc the chords grow longer than
// kArcChordMm instead of becoming more numerous.
constexpr size_t kMaxArcChords = 1 << 16;
// The square-corner velocity of the firmware that takes SET_VELOCITY_LIMIT, when unstated.
constexpr double kDefaultSquareCorner = 5.0;

// Print is head motion with filament going forward, Travel is head motion without that (a
// retracting wipe included), and Retract is filament motion alone in either direction, so priming
// counts there too.
enum class Kind : uint8_t { Print, Travel, Retract };
// The numeric values index corner_blocks and kCornerNames, so the three must keep one order.
enum class Corner : uint8_t { Jerk, Deviation, SquareCorner };

// Settings the report lists, by index into Machine::settings.
enum Setting : uint8_t {
    sMaxFeed, sMaxAccel, sPrintAccel, sTravelAccel, sRetractAccel, sPrintAccelCap, sTravelAccelCap,
    sRetractAccelCap, sMaxVelocity, sAccelToDecel, sJerk, sDeviation, sSquareCorner, sFwRetract, sCount
};
// Must follow the order of Setting. A list that is too short still compiles and leaves null names
// at its end.
constexpr const char* kSettingNames[sCount] = {
    "max_feedrate_mm_s", "max_acceleration_mm_s2", "print_acceleration_mm_s2", "travel_acceleration_mm_s2",
    "retract_acceleration_mm_s2", "max_print_acceleration_mm_s2", "max_travel_acceleration_mm_s2",
    "max_retract_acceleration_mm_s2", "max_velocity_mm_s", "accel_to_decel_mm_s2", "jerk_mm_s",
    "junction_deviation_mm", "square_corner_velocity_mm_s", "firmware_retract_mm_and_mm_s",
};

// One straight move waiting to be timed. Layer and role are copied in when it is queued, because
// the reader may already be in another layer when its time is booked.
struct Block {
    double len;    // mm: XYZ length, or |E| for an extruder-only move
    double v_nom;  // mm/s, after the feed limits
    double accel;  // mm/s^2, after the per-axis limits
    double a2d;    // accel-to-decel cap, 0 without one
    // Upper bound from the corner rule and v_nom. For a front block whose predecessor has been
    // timed, plan() replaces it with the exact entry speed.
    double v_max_entry;
    double exit_rest;  // speed it may stop from at the end of the queue
    uint32_t layer;    // index + 1; 0 before the first layer marker
    uint32_t role;
    Kind kind;
};

// Holds the machine's limits, the reader's modes and position, the planner's queue and the growing
// report. An instance serves one text, since run() resets nothing.
struct Estimator {
    // The machine.
    std::array<double, 4> max_feed{kInf, kInf, kInf, kInf};
    std::array<double, 4> max_accel{kInf, kInf, kInf, kInf};
    std::array<double, 4> jerk{kInf, kInf, kInf, kInf};  // an axis without a stated jerk is not limited
    // Working accelerations, which start at the fallback and follow the file's commands.
    double accel_print, accel_travel, accel_retract;
    // Kept apart from the working values, so that a later M204 can raise an acceleration but not
    // lift it over the header's cap.
    double cap_print = kInf, cap_travel = kInf, cap_retract = kInf;
    double max_velocity = kInf;
    double a2d_abs = 0.0;    // stated accel-to-decel, 0 when none
    double a2d_ratio = 0.0;  // else this share of the acceleration (that firmware's default: half)
    // Each feeds its own corner rule: deviation is in mm and scv in mm/s.
    double deviation, scv = 0.0;
    Corner corner = Corner::Deviation;
    // The file drives the firmware that takes SET_VELOCITY_LIMIT: it corners by square-corner
    // velocity whatever the file says, and M205 is not one of its commands.
    bool velocity_firmware = false;
    // Firmware retraction in mm and mm/s. One length serves both directions, while the two speeds
    // are set separately by M207 and M208.
    double fw_len = 1.0, fw_feed = 35.0, fw_unfeed = 35.0;
    std::array<MachineSetting, sCount> settings;

    // Modes and position.
    double unit = 1.0;
    // rel_xyz makes E relative as well, whatever abs_e says; abs_e matters again once G90 clears
    // it.
    bool rel_xyz = false, abs_e = true;
    // Always in mm: words are multiplied by unit before they are stored here.
    std::array<double, 4> pos{0, 0, 0, 0};
    double feed = kInitialFeed;
    bool retracted = false;

    // Planning.
    std::vector<Block> q;
    // v[i] is the entry speed of q[i] and v[i + 1] its exit speed, hence one element more than the
    // queue has.
    std::vector<double> v;
    // True when the block before q[0] has already been timed with q[0]'s entry speed as its exit.
    // Replanning must then keep that speed, or the two blocks would disagree at their junction.
    bool q0_committed = false;
    // The prev_ fields describe the last block queued and outlive its removal from q. When
    // has_prev is false, the next block starts from rest.
    bool has_prev = false;
    std::array<double, 4> prev_u{};
    double prev_v = 0, prev_safe = 0;
    bool prev_kinematic = false;

    // Accounting.
    MachineTimeReport r;
    // Covers timed blocks and dwells, so it runs behind the reader while blocks are queued.
    double elapsed = 0.0;
    // Between calls, pushed minus timed is the number of blocks in q.
    uint64_t pushed = 0, timed = 0;
    std::vector<std::pair<uint64_t, size_t>> pending_marks;  // block count, index into elapsed_marks
    uint32_t layer = 0;
    uint32_t role = 0;
    std::array<uint64_t, 3> corner_blocks{0, 0, 0};  // blocks planned under each corner rule
    // Set by a layer marker and cleared by the first extrusion after it. While set, further
    // markers join the same layer.
    bool want_layer_z = false;

    explicit Estimator(const MachineFallback& f)
        : accel_print(f.acceleration_mm_s2), accel_travel(f.acceleration_mm_s2), accel_retract(f.acceleration_mm_s2),
          deviation(f.junction_deviation_mm) {
        for (int k = 0; k < sCount; ++k) {
            settings[k].name = kSettingNames[k];
            settings[k].source = "none";
        }
        settings[sPrintAccel].source = settings[sTravelAccel].source = settings[sRetractAccel].source = "profile";
        settings[sDeviation].source = "profile";
        settings[sFwRetract].source = "assumed";
        // Role 0 is the empty label. It takes printing done before a label is read, and
        // set_role("") returns to it.
        r.by_role.emplace_back("", 0.0);
        // push() plans as soon as kQueue blocks are held, so these sizes are never exceeded and
        // neither vector has to grow.
        q.reserve(kQueue);
        v.reserve(kQueue + 1);
    }

    // The latest source replaces the earlier one. Commands in the stream count as changes, whereas
    // header values pass stream = false and do not.
    void stated(Setting s, std::string_view source, bool stream) {
        MachineSetting& m = settings[s];
        m.source.assign(source.data(), source.size());
        m.changes += stream;
    }

    // --- the file's machine ----------------------------------------------------------------

    void header_comment(sv key, double value) {
        static constexpr struct {
            const char* key;
            int what;  // 0..3 axis feed, 4..7 axis accel, 8..11 jerk, 12 print cap, 13 retract cap,
                       // 14 travel cap, 15 deviation, 16 default accel, 17 travel accel
        } kKeys[] = {
            {"machine_max_feedrate_x", 0}, {"machine_max_feedrate_y", 1}, {"machine_max_feedrate_z", 2},
            {"machine_max_feedrate_e", 3}, {"machine_max_speed_x", 0},    {"machine_max_speed_y", 1},
            {"machine_max_speed_z", 2},    {"machine_max_speed_e", 3},    {"machine_max_acceleration_x", 4},
            {"machine_max_acceleration_y", 5}, {"machine_max_acceleration_z", 6}, {"machine_max_acceleration_e", 7},
            {"machine_max_jerk_x", 8},     {"machine_max_jerk_y", 9},     {"machine_max_jerk_z", 10},
            {"machine_max_jerk_e", 11},    {"machine_max_acceleration_extruding", 12},
            {"machine_max_acceleration_retracting", 13}, {"machine_max_acceleration_travel", 14},
            {"machine_max_junction_deviation", 15}, {"default_acceleration", 16}, {"travel_acceleration", 17},
        };
        if (!(value > 0) || !std::isfinite(value)) return;  // 0 means "not set" in these blocks
        // An exact match is needed, because the search that leads here finds a common prefix and
        // so also delivers keys that are not in the table. Those fall through without effect.
        for (const auto& k : kKeys) {
            if (key != k.key) continue;
            std::string src = "; ";
            src += k.key;
            const int w = k.what;
            if (w < 4) {
                max_feed[w] = value, stated(sMaxFeed, src, false);
            } else if (w < 8) {
                max_accel[w - 4] = value, stated(sMaxAccel, src, false);
            } else if (w < 12) {
                jerk[w - 8] = value, stated(sJerk, src, false);
                // A stated X or Y jerk selects the jerk rule. Z or E jerk alone is stored but
                // leaves the rule as it is.
                if (w - 8 <= kY) corner = Corner::Jerk;
            } else if (w == 12) {
                cap_print = value, stated(sPrintAccelCap, src, false);
            } else if (w == 13) {
                cap_retract = value, stated(sRetractAccelCap, src, false);
            } else if (w == 14) {
                cap_travel = value, stated(sTravelAccelCap, src, false);
            } else if (w == 15) {
                // Jerk wins over deviation in either order: if it came first it is kept here, and
                // if it comes later it replaces the rule. The deviation value is stored in both
                // cases.
                if (corner != Corner::Jerk) corner = Corner::Deviation;
                deviation = value, stated(sDeviation, src, false);
            } else if (w == 16) {
                // Overwrites the travel acceleration too, which is why read_header_comments looks
                // for travel_acceleration last.
                accel_print = accel_travel = accel_retract = value;
                stated(sPrintAccel, src, false), stated(sTravelAccel, src, false), stated(sRetractAccel, src, false);
            } else {
                accel_travel = value, stated(sTravelAccel, src, false);
            }
            return;
        }
    }

    // Slicers write their machine limits as "; machine_max_<what> = <normal>[,<silent>]" in a
    // settings block, often at the end of the file: read them before the moves.
    void read_header_comments(sv text) {
        // The search order matters. default_acceleration sets all three accelerations, so
        // travel_acceleration has to be applied after it, wherever the two stand in the text.
        static constexpr sv kKeysAt[] = {"\n; machine_max_", "\n; default_acceleration = ", "\n; travel_acceleration = "};
        for (sv needle : kKeysAt) {
            // The needle's line feed stands for the start of the text on its first line.
            if (starts(text, needle.substr(1))) scan_header_line(text.data() + 2, text.data() + text.size());
            const char* p = text.data();
            const char* const end = text.data() + text.size();
            while (p < end) {
                const void* hit = memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size());
                if (!hit) break;
                // The returned line end is the line feed itself, which the next search can match
                // as the first byte of its needle. Adjacent settings lines are therefore both
                // found.
                p = scan_header_line(static_cast<const char*>(hit) + 3, end);  // past "\n; "
            }
        }
    }

    // "<key> = <value>[,<value>]" at b; returns the line's end.
    const char* scan_header_line(const char* b, const char* end) {
        const char* e = line_end(b, end);
        sv line(b, static_cast<size_t>(strip_cr(b, e) - b));
        const size_t eq = line.find(" = ");
        if (eq == sv::npos) return e;
        sv rest = line.substr(eq + 3);
        // Keeps the normal-mode value: "1500,1250" gives 1500.
        const size_t comma = rest.find(',');
        if (comma != sv::npos) rest = rest.substr(0, comma);
        double value;
        if (parse_decimal(trim(rest), value)) header_comment(line.substr(0, eq), value);
        return e;
    }

    // The acceleration before the per-axis limits. With accel_print at 8000 and cap_print at 5000,
    // a print move gets 5000. A travel acceleration that is not positive falls back to the print
    // one.
    double kind_accel(Kind k) const {
        switch (k) {
            case Kind::Print: return std::min(accel_print, cap_print);
            case Kind::Travel: return std::min(accel_travel > 0 ? accel_travel : accel_print, cap_travel);
            default: return std::min(accel_retract, cap_retract);
        }
    }

    // An absolute value takes precedence and is held to the block's own acceleration. Otherwise
    // the share applies, so a ratio of 0.5 on 3000 gives 1500. With neither stated the result is
    // 0, which block_time reads as no cap.
    double a2d_for(double accel) const {
        if (a2d_abs > 0) return std::min(a2d_abs, accel);
        return a2d_ratio * accel;
    }

    // --- planning ------------------------------------------------------------------------

    static double block_time(const Block& b, double vs, double ve) {
        const double a = b.accel, L = b.len;
        // Without a usable acceleration there are no ramps, and vs and ve are ignored.
        if (!(a > 0) || !std::isfinite(a)) return L / b.v_nom;
        // The peak is where speeding up from vs meets braking to ve, unless v_nom is lower. For a
        // = 1000, L = 10, vs = ve = 0 and v_nom = 200 it is sqrt(10000) = 100 mm/s, so the block
        // takes 0.1 s up and 0.1 s down.
        double vc = std::min(b.v_nom, std::sqrt(0.5 * (2.0 * a * L + vs * vs + ve * ve)));
        // Lowers the peak of short moves while the ramps still use a. In the example above, a2d =
        // 500 gives sqrt(5000) = 70.7 mm/s: two ramps of 2.5 mm and 5 mm of cruise, 0.212 s in
        // total.
        if (b.a2d > 0) vc = std::min(vc, std::sqrt(0.5 * (vs * vs + ve * ve) + b.a2d * L));
        // The caps can fall below the entry or exit speed. Raising the peak to the larger of them
        // keeps both ramp times from going negative.
        vc = std::max(vc, std::max(vs, ve));
        // Guards the division by vc below.
        if (!(vc > 0)) return 0.0;
        const double da = (vc * vc - vs * vs) / (2.0 * a);
        const double dd = (vc * vc - ve * ve) / (2.0 * a);
        // Rounding can leave the remainder slightly negative when the ramps fill the whole block.
        const double cruise = std::max(L - da - dd, 0.0);
        return (vc - vs) / a + (vc - ve) / a + cruise / vc;
    }

    // Books a timed block in the clock, its layer, its kind and, for printing, its role. Calls
    // must come in queue order, since pending marks are settled by the running count.
    void credit(const Block& b, double t) {
        elapsed += t;
        if (b.layer == 0) r.before_first_layer_s += t;
        else r.per_layer[b.layer - 1].second += t;
        switch (b.kind) {
            case Kind::Print:
                r.print_s += t;
                r.by_role[b.role].second += t;
                break;
            case Kind::Travel: r.travel_s += t; break;
            default: r.retract_s += t; break;
        }
        ++timed;
        // Checked after each block, so that a mark gets the clock exactly at its place even when
        // one plan() call times many blocks.
        if (!pending_marks.empty() && pending_marks.front().first <= timed) resolve_marks();
    }

    // A mark placed after N queued blocks is settled once N have been timed. Marks are added with
    // counts that never fall, so the settled ones form a prefix and the scan can stop at the first
    // that must wait.
    void resolve_marks() {
        size_t k = 0;
        for (; k < pending_marks.size() && pending_marks[k].first <= timed; ++k)
            r.elapsed_marks[pending_marks[k].second].second = elapsed;
        pending_marks.erase(pending_marks.begin(), pending_marks.begin() + static_cast<ptrdiff_t>(k));
    }

    // Plans the queue as if the machine stopped after its last block and times its first
    // `count` blocks; the next one keeps the entry speed found for it.
    void plan(size_t count) {
        const size_t n = q.size();
        if (n == 0) return;
        v.assign(n + 1, 0.0);
        // The speed at which the machine may stop without a ramp: 0 except under the jerk rule.
        v[n] = std::min(q[n - 1].exit_rest, q[n - 1].v_nom);
        // Backward pass: a block may not enter faster than it can brake to its successor's entry
        // speed, v^2 = v_next^2 + 2aL. With a = 1000, L = 5 and a stop behind it, the entry is at
        // most 100 mm/s.
        for (size_t i = n; i-- > 0;) {
            const Block& b = q[i];
            const double reach = std::sqrt(v[i + 1] * v[i + 1] + 2.0 * b.accel * b.len);
            v[i] = std::min(b.v_max_entry, reach);
        }
        // The backward pass may have found another value, but the previous block has already been
        // timed with this one.
        if (q0_committed) v[0] = q[0].v_max_entry;
        // Forward pass: an exit speed is cut to what the block can reach from its entry. It must
        // follow the backward pass and start from the committed v[0], because each step uses the
        // entry speed just settled.
        for (size_t i = 0; i < n; ++i) {
            const Block& b = q[i];
            v[i + 1] = std::min(v[i + 1], std::sqrt(v[i] * v[i] + 2.0 * b.accel * b.len));
        }
        count = std::min(count, n);
        for (size_t i = 0; i < count; ++i) credit(q[i], block_time(q[i], v[i], v[i + 1]));
        q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(count));
        if (!q.empty()) {
            // The last timed block left at v[count], so this block has to enter at exactly that
            // speed when the queue is planned again.
            q[0].v_max_entry = v[count];  // fixed from now on
            q0_committed = true;
        } else {
            q0_committed = false;
        }
        resolve_marks();
    }

    // The machine comes to rest (dwell, wait, end of file): everything queued is timed.
    void flush() {
        plan(q.size());
        // The next block must not be joined to the last one by a corner speed, since the head
        // stood still between them.
        has_prev = false;
    }

    // Turns a displacement into a block: applies the feed and acceleration limits, finds the
    // corner speed against the previous block and queues it. len must be the length that fits the
    // kind, XYZ distance or |E|, because d is divided by it.
    void push(const std::array<double, 4>& d, double len, Kind kind) {
        // Moves of no length, or of a length that is not finite, leave no block and do not disturb
        // the previous direction.
        if (!(len > 0) || !std::isfinite(len)) return;
        std::array<double, 4> u;
        // For a head move the E component is filament per mm of path; for an extruder-only move it
        // is 1 or -1.
        for (int i = 0; i < 4; ++i) u[i] = d[i] / len;
        double vn = std::min(feed, max_velocity);
        double a = kind_accel(kind);
        if (!(a > 0)) a = kInf;  // no acceleration stated that means anything: constant speed
        for (int i = 0; i < 4; ++i) {
            const double c = std::fabs(u[i]);
            if (c > 0) {
                // An axis moves at c times the block's speed, so its limit allows max / c along
                // the path. On a 45 degree XY move c is 0.707, and an X limit of 100 allows 141
                // mm/s. Acceleration scales the same way.
                vn = std::min(vn, max_feed[i] / c);
                a = std::min(a, max_accel[i] / c);
            }
        }
        // A zero speed would make the time infinite, so no block is made.
        if (!(vn > 0)) return;
        const bool kinematic = kind != Kind::Retract;
        ++corner_blocks[static_cast<int>(corner)];
        // The speed the machine may start or stop at without a ramp.
        double safe = 0.0;
        if (corner == Corner::Jerk) {
            // The first axis over its jerk sets the speed to that jerk, and later ones lower it
            // when their scaled limit is smaller. At vn = 100 with X and Y shares 0.8 and 0.6 and
            // jerks 8 and 3, X gives 8, then Y gives 3 * 100 / 60 = 5.
            safe = vn;
            bool limited = false;
            for (int i = 0; i < 4; ++i) {
                const double j = std::fabs(u[i] * vn), mj = jerk[i];
                if (j > mj) {
                    if (limited) {
                        if (mj * vn < j * safe) safe = mj * vn / j;
                    } else {
                        limited = true;
                        safe = mj;
                    }
                }
            }
        }
        // Used as it stands when there is no previous block: a start from rest.
        double vj = safe;
        if (has_prev) {
            if (corner == Corner::Jerk) {
                double smaller = 1.0;
                double vmax;
                // The junction speed begins at the slower of the two nominal speeds. If the new
                // block is the slower one, the previous block's components are scaled down to its
                // speed before they are compared.
                if (vn < prev_v) {
                    vmax = vn;
                    smaller = vmax / prev_v;
                } else {
                    vmax = prev_v;
                }
                double factor = 1.0;
                bool limited = false;
                for (int i = 0; i < 4; ++i) {
                    double v_exit = prev_u[i] * prev_v * smaller, v_entry = u[i] * vn;
                    // Applies the reduction earlier axes already forced, so that a later axis cuts
                    // further only if it is still over its limit.
                    if (limited) v_exit *= factor, v_entry *= factor;
                    // The jump one axis makes at the junction. With equal signs it is the
                    // difference, so 50 to 20 gives 30. On a reversal the axis passes through zero
                    // and the larger magnitude counts, so 30 to -20 also gives 30.
                    const double j = v_exit > v_entry
                                         ? ((v_entry > 0 || v_exit < 0) ? v_exit - v_entry : std::max(v_exit, -v_entry))
                                         : ((v_entry < 0 || v_exit > 0) ? v_entry - v_exit : std::max(-v_exit, v_entry));
                    if (j > jerk[i]) {
                        factor *= jerk[i] / j;
                        limited = true;
                    }
                }
                if (limited) vmax *= factor;
                // When both blocks could stop or start at practically the junction speed anyway,
                // the new block's own start speed is used.
                if (prev_safe > vmax * 0.99 && safe > vmax * 0.99) vmax = safe;
                vj = vmax;
            } else if (kinematic && prev_kinematic) {
                // Both XYZ parts are unit vectors (a block's length is its XYZ length).
                const double cos_t = -(prev_u[kX] * u[kX] + prev_u[kY] * u[kY] + prev_u[kZ] * u[kZ]);
                // cos_t is the negated dot product: -1 means straight on and 1 a full reversal.
                // Both ends are handled apart, and straight on has to be, because 1 - s below
                // would approach zero.
                if (cos_t < -0.999999) {
                    vj = std::min(vn, prev_v);  // straight on
                } else if (cos_t > 0.999999) {
                    vj = 0.0;  // reversal
                } else {
                    // s is the sine of half the angle between the reversed old direction and the
                    // new one. In a right-angle turn cos_t = 0, s = 0.707 and rjd = 2.414.
                    const double s = std::sqrt(std::max(0.5 * (1.0 - cos_t), 0.0));
                    const double rjd = s / (1.0 - s);
                    // The factor sqrt(2) - 1 cancels rjd at a right angle, so that corner is taken
                    // at exactly scv. With deviation 0.05 and a = 1500 the same corner gives
                    // sqrt(2.414 * 75), about 13.5 mm/s.
                    const double k = corner == Corner::SquareCorner ? scv * scv * (std::sqrt(2.0) - 1.0) : deviation * a;
                    vj = std::min({std::sqrt(std::max(rjd * k, 0.0)), vn, prev_v});
                }
            } else {
                // Outside the jerk rule the head stops between a head move and an extruder-only
                // move, as they share no direction to compare.
                vj = 0.0;
            }
        }
        if (!(vj >= 0)) vj = 0.0;  // a corner rule without a usable value stops the head
        // An infinite acceleration gets no accel-to-decel cap, since a share of infinity has no
        // use. The entry speed is held to vn because the jerk rule can leave vj above it.
        Block b{len, vn, a, std::isfinite(a) ? a2d_for(a) : 0.0, std::min(vj, vn), safe, layer, role, kind};
        if (q.empty()) q0_committed = false;
        q.push_back(b);
        ++pushed;
        ++r.blocks;
        has_prev = true;
        // Saved before the queue may be planned, so the next corner can be computed even if this
        // block has left the queue by then.
        prev_u = u;
        prev_v = vn;
        prev_safe = safe;
        prev_kinematic = kinematic;
        if (q.size() >= kQueue) plan(kQueue / 2);
    }

    // --- the stream ----------------------------------------------------------------------

    struct Words {
        // Filled only for letters whose bit is set in have, so test has() before reading a value.
        // A letter that occurs twice keeps its last number.
        std::array<double, 26> val;
        uint32_t have = 0;
        bool has(char c) const { return (have >> (c - 'A')) & 1; }
        double operator[](char c) const { return val[static_cast<size_t>(c - 'A')]; }
    };

    void move(const Words& w, bool arc, bool cw) {
        if (w.has('F')) {
            // F is length per minute: F3000 in mm gives 50 mm/s. The feed stays in force for later
            // moves, and zero or negative values leave it unchanged.
            const double f = w['F'] * unit / 60.0;
            if (f > 0 && std::isfinite(f)) feed = f;
        }
        std::array<double, 4> target = pos;
        const char axes[4] = {'X', 'Y', 'Z', 'E'};
        const bool rel_e = rel_xyz || !abs_e;
        for (int i = 0; i < 4; ++i) {
            if (!w.has(axes[i])) continue;
            const double x = w[axes[i]] * unit;
            const bool rel = i == kE ? rel_e : rel_xyz;
            target[i] = rel ? pos[i] + x : x;
        }
        std::array<double, 4> d;
        for (int i = 0; i < 4; ++i) d[i] = target[i] - pos[i];
        if (!arc) {
            segment(d);
        } else {
            arc_move(w, d, cw);
        }
        // Updated after queueing, because arc_move reads pos as the start of the arc and
        // note_layer_z reads it as the height at which the extrusion begins.
        pos = target;
    }

    // Sorts a displacement into a kind by what moves. Nothing is queued when neither the head nor
    // the filament does.
    void segment(const std::array<double, 4>& d) {
        const double xyz = std::sqrt(d[kX] * d[kX] + d[kY] * d[kY] + d[kZ] * d[kZ]);
        if (xyz > 0) {
            // The threshold keeps rounding in the difference of two absolute E values from turning
            // a travel into a print move.
            const bool extrudes = d[kE] > 1e-9;
            if (extrudes) note_layer_z();
            push(d, xyz, extrudes ? Kind::Print : Kind::Travel);
        } else if (d[kE] != 0) {
            push(d, std::fabs(d[kE]), Kind::Retract);
        }
    }

    void note_layer_z() {
        if (want_layer_z && layer > 0) {
            // The height is taken at the first extrusion, not at the marker, as the Z move often
            // comes between them. A layer that never extrudes keeps NaN.
            r.per_layer[layer - 1].first = pos[kZ];
            want_layer_z = false;
        }
    }

    // Replaces an arc by chords of about kArcChordMm and sends them through segment(), so chords
    // meet under the corner rule like other moves. Arcs whose centre cannot be found become one
    // straight segment.
    void arc_move(const Words& w, const std::array<double, 4>& d, bool cw) {
        ++r.arcs;
        double cx, cy;
        if (w.has('I') || w.has('J')) {
            cx = pos[kX] + (w.has('I') ? w['I'] * unit : 0.0);
            cy = pos[kY] + (w.has('J') ? w['J'] * unit : 0.0);
        } else if (w.has('R')) {
            const double rad = w['R'] * unit, c2 = d[kX] * d[kX] + d[kY] * d[kY];
            const double disc = 4 * rad * rad - c2;
            // With R, equal end points leave the centre undetermined, and a chord longer than the
            // diameter fits no circle.
            if (!(c2 > 0) || disc < 0) return segment(d);
            // The centre lies on the chord's perpendicular bisector, its side chosen by direction
            // and by the sign of R. Counter-clockwise from (0,0) to (10,0) with R10, disc / c2 =
            // 3, m = 1.732 and the centre is (5, 8.66). A negative R takes the other side and so
            // the longer arc.
            double h = std::sqrt(disc / c2);
            if (!cw) h = -h;
            if (rad < 0) h = -h;
            const double m = -h;
            cx = pos[kX] + 0.5 * (d[kX] - d[kY] * m);
            cy = pos[kY] + 0.5 * (d[kY] + d[kX] * m);
        } else {
            return segment(d);
        }
        const double rho = std::hypot(pos[kX] - cx, pos[kY] - cy);
        if (!(rho > 1e-6) || !std::isfinite(rho)) return segment(d);
        const double a0 = std::atan2(pos[kY] - cy, pos[kX] - cx);
        const double a1 = std::atan2(pos[kY] + d[kY] - cy, pos[kX] + d[kX] - cx);
        // fmod keeps the sign, so a negative angle gets one turn added: counter-clockwise from 170
        // to -170 degrees gives -340, then 20. A sweep of practically zero means start and end
        // coincide, which is a full circle.
        double sweep = std::fmod(cw ? a0 - a1 : a1 - a0, 2 * M_PI);
        if (sweep < 0) sweep += 2 * M_PI;
        if (sweep <= 1e-9) sweep = 2 * M_PI;
        const double len = rho * sweep;
        // Clamped as a double first: an arc of astronomical radius must not reach the cast.
        const double chords = std::ceil(len / kArcChordMm);
        // Written as a negated comparison so that NaN takes the cap as well. A quarter circle of
        // radius 10 is 15.7 mm long and gets 16 chords.
        const size_t n = !(chords < static_cast<double>(kMaxArcChords))
                             ? kMaxArcChords
                             : std::max<size_t>(1, static_cast<size_t>(std::max(chords, 0.0)));
        const double step = (cw ? -sweep : sweep) / static_cast<double>(n);
        double px = pos[kX], py = pos[kY];
        for (size_t k = 1; k <= n; ++k) {
            double x, y;
            if (k == n) {
                // The last chord ends on the commanded point, not on the computed circle, so the
                // chords add up to the displacement even if the end point is slightly off the
                // radius.
                x = pos[kX] + d[kX], y = pos[kY] + d[kY];
            } else {
                x = cx + rho * std::cos(a0 + step * static_cast<double>(k));
                y = cy + rho * std::sin(a0 + step * static_cast<double>(k));
            }
            const double f = 1.0 / static_cast<double>(n);
            // Z and E are spread evenly, which makes a helix with constant flow.
            segment({x - px, y - py, d[kZ] * f, d[kE] * f});
            px = x, py = y;
        }
    }

    // Queues the filament move of G10 or G11. The E position stays as it was, because the file's
    // own coordinates do not include this move.
    void firmware_retract(bool retract) {
        ++r.firmware_retracts;
        if (retract == retracted) return;  // a second G10 does nothing
        retracted = retract;
        // push() reads the speed from feed, so the retraction speed is put there for the call and
        // the file's feed restored afterwards.
        const double keep = feed;
        feed = retract ? fw_feed : fw_unfeed;
        push({0, 0, 0, retract ? -fw_len : fw_len}, fw_len, Kind::Retract);
        feed = keep;
    }

    // Applies one parsed command. Codes without a case are ignored and take no time.
    void command(char letter, int64_t code, const Words& w) {
        if (letter == 'G') {
            switch (code) {
                case 0: case 1: return move(w, false, false);
                case 2: case 3: return move(w, true, code == 2);
                case 4: {
                    double t = 0.0;
                    // S is in seconds and wins over P, which is in milliseconds.
                    if (w.has('S')) t = w['S'];
                    else if (w.has('P')) t = w['P'] / 1000.0;
                    // The moves before the dwell must be booked first, both because the head stops
                    // and because elapsed has to be in order for the marks.
                    flush();
                    if (t > 0 && std::isfinite(t)) {
                        elapsed += t;
                        r.dwell_s += t;
                        // Dwells bypass credit(), so the layer share is added here. The current
                        // layer is right because the queue is empty.
                        if (layer == 0) r.before_first_layer_s += t;
                        else r.per_layer[layer - 1].second += t;
                    }
                    ++r.dwells;
                    return;
                }
                case 10: return firmware_retract(true);
                case 11: return firmware_retract(false);
                case 20: unit = 25.4; return;
                case 21: unit = 1.0; return;
                case 28: {
                    flush();
                    // With no X, Y or Z word recorded, all three axes are set to zero; E is left
                    // alone. The homing motion itself adds no time.
                    const bool any = w.has('X') || w.has('Y') || w.has('Z');
                    for (int i = 0; i < 3; ++i)
                        if (!any || w.has(static_cast<char>('X' + i))) pos[i] = 0.0;
                    return;
                }
                case 90: rel_xyz = false; return;
                case 91: rel_xyz = true; return;
                case 92: {
                    const char axes[4] = {'X', 'Y', 'Z', 'E'};
                    // Renames the current position without motion. The queue is untouched, since
                    // blocks hold lengths and directions, not coordinates.
                    for (int i = 0; i < 4; ++i)
                        if (w.has(axes[i])) pos[i] = w[axes[i]] * unit;
                    return;
                }
                default: return;
            }
        }
        if (letter != 'M') return;
        const char axes[4] = {'X', 'Y', 'Z', 'E'};
        auto positive = [&](char c) { return w.has(c) && w[c] > 0 && std::isfinite(w[c]); };
        switch (code) {
            case 82: abs_e = true; return;
            case 83: abs_e = false; return;
            // Waits bring the head to rest but add no time of their own.
            case 109: case 190: case 400: case 116: flush(); return;
            case 201: case 203: {
                auto& arr = code == 201 ? max_accel : max_feed;
                bool any = false;
                for (int i = 0; i < 4; ++i)
                    if (positive(axes[i])) arr[i] = w[axes[i]], any = true;
                if (any) stated(code == 201 ? sMaxAccel : sMaxFeed, code == 201 ? "M201" : "M203", true);
                return;
            }
            case 204: {
                if (positive('S')) {
                    // S goes first so that P and T on the same line can refine it: "M204 S1000
                    // T2000" prints at 1000 and travels at 2000.
                    accel_print = accel_travel = w['S'];
                    stated(sPrintAccel, "M204", true), stated(sTravelAccel, "M204", true);
                }
                if (positive('P')) accel_print = w['P'], stated(sPrintAccel, "M204", true);
                if (positive('T')) accel_travel = w['T'], stated(sTravelAccel, "M204", true);
                if (positive('R')) accel_retract = w['R'], stated(sRetractAccel, "M204", true);
                return;
            }
            case 205: {
                if (velocity_firmware) return;
                bool any = false;
                // Zero is accepted here, unlike in M201 and M203: it is a real jerk limit, which
                // makes the axis stop at corners.
                for (int i = 0; i < 4; ++i)
                    if (w.has(axes[i]) && w[axes[i]] >= 0 && std::isfinite(w[axes[i]])) jerk[i] = w[axes[i]], any = true;
                if (any) {
                    stated(sJerk, "M205", true);
                    if (w.has('X') || w.has('Y')) corner = Corner::Jerk;
                }
                if (positive('J')) {
                    // Comes after the axis words, so a J on the same line decides the corner rule.
                    deviation = w['J'], corner = Corner::Deviation;
                    stated(sDeviation, "M205", true);
                }
                return;
            }
            case 566: {  // jerk in mm/min
                bool any = false;
                for (int i = 0; i < 4; ++i)
                    if (positive(axes[i])) jerk[i] = w[axes[i]] / 60.0, any = true;
                // Any axis selects the jerk rule here, not just X or Y.
                if (any) stated(sJerk, "M566", true), corner = Corner::Jerk;
                return;
            }
            case 207: case 208: {
                if (positive('S')) fw_len = w['S'];
                // F is per minute: F2100 gives 35 mm/s.
                if (positive('F')) (code == 207 ? fw_feed : fw_unfeed) = w['F'] / 60.0;
                stated(sFwRetract, code == 207 ? "M207" : "M208", true);
                return;
            }
            default: return;
        }
    }

    // "SET_VELOCITY_LIMIT ACCEL=5000 ACCEL_TO_DECEL=2500 SQUARE_CORNER_VELOCITY=5 VELOCITY=300"
    void velocity_limit(sv args) {
        size_t at = 0;
        while (at < args.size()) {
            while (at < args.size() && (args[at] == ' ' || args[at] == '\t')) ++at;
            size_t end = at;
            while (end < args.size() && args[end] != ' ' && args[end] != '\t') ++end;
            const sv word = args.substr(at, end - at);
            at = end;
            const size_t eq = word.find('=');
            if (eq == sv::npos) continue;
            const sv key = word.substr(0, eq);
            double x;
            // Zero passes because it means something for the cruise ratio and the corner velocity;
            // the other keys test for it themselves.
            if (!parse_decimal(word.substr(eq + 1), x) || !std::isfinite(x) || x < 0) continue;
            if (key == "ACCEL" && x > 0) {
                accel_print = accel_travel = accel_retract = x;
                stated(sPrintAccel, "SET_VELOCITY_LIMIT", true), stated(sTravelAccel, "SET_VELOCITY_LIMIT", true);
                stated(sRetractAccel, "SET_VELOCITY_LIMIT", true);
            } else if (key == "ACCEL_TO_DECEL" && x > 0) {
                a2d_abs = x, stated(sAccelToDecel, "SET_VELOCITY_LIMIT", true);
            } else if (key == "MINIMUM_CRUISE_RATIO") {
                // The absolute value must be cleared, since a2d_for prefers it. A cruise ratio of
                // 0.7 leaves a share of 0.3, and 0 leaves a share of 1, at which the cap equals
                // the normal peak and changes nothing.
                a2d_abs = 0.0;
                a2d_ratio = std::clamp(1.0 - x, 0.0, 1.0);
                stated(sAccelToDecel, "SET_VELOCITY_LIMIT", true);
            } else if (key == "SQUARE_CORNER_VELOCITY") {
                scv = x, corner = Corner::SquareCorner, stated(sSquareCorner, "SET_VELOCITY_LIMIT", true);
            } else if (key == "VELOCITY" && x > 0) {
                max_velocity = x, stated(sMaxVelocity, "SET_VELOCITY_LIMIT", true);
            }
        }
    }

    static bool is_layer_marker(sv c) {
        if (c == ";LAYER_CHANGE" || c == "; CHANGE_LAYER" || c == ";AFTER_LAYER_CHANGE" ||
            c == ";BEFORE_LAYER_CHANGE")
            return true;
        if (starts(c, ";LAYER:") || starts(c, "; BEGIN_LAYER_OBJECT")) return true;
        // The digit keeps remarks such as "; layer height" from counting as markers, and the size
        // test covers the read of c[8].
        return c.size() > 8 && starts(c, "; layer ") && is_digit(c[8]);
    }

    // Finds or appends the label and makes it current. Entries are never removed or reordered, so
    // indices held by queued blocks stay valid, and a label that returns adds to its earlier
    // seconds.
    void set_role(sv label) {
        if (r.by_role[role].first == label) return;
        for (size_t k = 0; k < r.by_role.size(); ++k) {
            if (r.by_role[k].first == label) {
                role = static_cast<uint32_t>(k);
                return;
            }
        }
        role = static_cast<uint32_t>(r.by_role.size());
        r.by_role.emplace_back(std::string(label), 0.0);
    }

    void comment(sv c) {
        c = sv(c.data(), static_cast<size_t>(strip_cr(c.data(), c.data() + c.size()) - c.data()));
        if (c.size() < 2) return;
        if (starts(c, ";TYPE:")) return set_role(trim(c.substr(6)));
        if (starts(c, "; FEATURE:")) return set_role(trim(c.substr(10)));
        if (starts(c, "; '")) {
            // "; 'Solid', 0.7 [feed mm/s], 60.0 [head mm/s]" heads a path; a quoted name
            // alone (the header's file name) does not.
            const sv name = c.substr(3);
            const size_t q = name.find("',");
            if (q != sv::npos) return set_role(name.substr(0, q));
        }
        if (starts(c, ";TIME_ELAPSED:")) {
            double t;
            if (!parse_decimal(trim(c.substr(14)), t)) return;
            // The slicer's time is paired with 0 until the blocks queued so far have been timed.
            // With an empty queue resolve_marks() fills it in at once.
            r.elapsed_marks.emplace_back(t, 0.0);
            pending_marks.emplace_back(pushed, r.elapsed_marks.size() - 1);
            resolve_marks();
            return;
        }
        if (is_layer_marker(c)) {
            // Slicers mark one change with several comments (before, at, after it): as the
            // parser does, a layer is one only once it extrudes, so markers before that join it.
            if (layer == 0 || !want_layer_z) {
                // NaN marks the height as unknown until note_layer_z() sets it.
                r.per_layer.emplace_back(std::numeric_limits<double>::quiet_NaN(), 0.0);
                layer = static_cast<uint32_t>(r.per_layer.size());
            }
            want_layer_z = true;
            // A role does not carry over into a new layer; printing before the next label is
            // booked under the empty one.
            set_role("");
        }
    }

    void line(const char* b, const char* e) {
        // Code part: before ';', without parenthesised comments, before a '*' checksum.
        const char* semi = static_cast<const char*>(std::memchr(b, ';', static_cast<size_t>(e - b)));
        // The slower scan is needed only if a parenthesis opens before the first ';'.
        if (semi && std::memchr(b, '(', static_cast<size_t>(semi - b))) {
            // A ';' inside parentheses does not start the line comment.
            int depth = 0;
            semi = nullptr;
            for (const char* q = b; q != e && !semi; ++q) {
                if (*q == '(') ++depth;
                else if (*q == ')') depth -= depth > 0;
                else if (*q == ';' && depth == 0) semi = q;
            }
        }
        const char* code_end = semi ? semi : e;
        // Handled before the code, so a marker or label at the end of a line already applies to
        // the move on that line.
        if (semi) comment(sv(semi, static_cast<size_t>(e - semi)));
        const char* p = b;
        while (p != code_end && (*p == ' ' || *p == '\t')) ++p;
        if (p == code_end) return;
        // Taken out before the word loop, which would read its letters as G-code words.
        if (code_end - p >= 18 && std::memcmp(p, "SET_VELOCITY_LIMIT", 18) == 0)
            return velocity_limit(sv(p + 18, static_cast<size_t>(strip_cr(p, code_end) - p - 18)));
        Words w;
        char cmd = 0;
        double cmd_value = 0;
        int depth = 0;
        while (p != code_end) {
            const char c = *p;
            if (c == '(') {
                ++depth, ++p;
                continue;
            }
            if (c == ')') {
                depth -= depth > 0, ++p;
                continue;
            }
            // What follows is the checksum, not a parameter.
            if (c == '*') break;
            // Clearing this bit turns lower case into upper case, so "g1 x5" reads as "G1 X5".
            const char up = static_cast<char>(c & ~0x20);
            if (depth > 0 || up < 'A' || up > 'Z') {
                ++p;
                continue;
            }
            double x = 0;
            bool ok = false;
            const char* q = read_number(p + 1, code_end, x, ok);
            // A command letter without a number is remembered as NaN, and the line is dropped
            // after the loop.
            if (!ok) x = std::numeric_limits<double>::quiet_NaN();
            // The first G, M or T is the command, and later ones are parameters, such as the T in
            // "M204 T2000". A line number in front is merely stored as an N word.
            if (cmd == 0 && (up == 'G' || up == 'M' || up == 'T')) {
                cmd = up, cmd_value = x;
            } else if (ok) {
                w.val[static_cast<size_t>(up - 'A')] = x;
                w.have |= 1u << (up - 'A');
            }
            p = q == p + 1 ? p + 1 : q;
        }
        if (cmd == 0 || !std::isfinite(cmd_value)) return;
        command(cmd, static_cast<int64_t>(std::llround(cmd_value)), w);
    }

    // Whether a line of the text starts with SET_VELOCITY_LIMIT (indentation aside).
    static bool uses_velocity_limit(sv text) {
        static constexpr sv kCmd = "SET_VELOCITY_LIMIT";
        const char* const b = text.data();
        const char* const end = b + text.size();
        for (const char* p = b; p < end;) {
            const void* hit = memmem(p, static_cast<size_t>(end - p), kCmd.data(), kCmd.size());
            if (!hit) return false;
            const char* h = static_cast<const char*>(hit);
            // Steps back over indentation. The name counts only at the start of a line, so a
            // mention inside a comment does not select the firmware.
            const char* s = h;
            while (s > b && (s[-1] == ' ' || s[-1] == '\t')) --s;
            if (s == b || s[-1] == '\n') return true;
            p = h + kCmd.size();
        }
        return false;
    }

    // Before the first move, as the header's limits: the firmware is the same from the start.
    void detect_firmware(sv text) {
        if (!uses_velocity_limit(text)) return;
        velocity_firmware = true;
        corner = Corner::SquareCorner;
        scv = kDefaultSquareCorner;
        settings[sSquareCorner].source = "firmware default";
        a2d_ratio = 0.5;  // that firmware's default
    }

    void run(sv text) {
        // The order matters: detect_firmware() must override a corner rule chosen by header jerk,
        // and both must be done before the first block is planned.
        read_header_comments(text);
        detect_firmware(text);
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            const char* e = line_end(p, end);
            line(p, e);
            p = e + 1;
        }
        // Books what is still queued; the totals below would otherwise miss the final blocks and
        // marks.
        flush();
        // The rule most blocks were planned under (the file may switch: a header's jerk, then
        // the start code's square-corner velocity).
        static constexpr const char* kCornerNames[3] = {"jerk", "junction deviation", "square-corner velocity"};
        // Without blocks there is nothing to count, so the current rule is reported. On a tie
        // max_element takes the first in Corner's order.
        int most = static_cast<int>(corner);
        if (r.blocks > 0)
            most = static_cast<int>(std::max_element(corner_blocks.begin(), corner_blocks.end()) - corner_blocks.begin());
        r.corner_rule = kCornerNames[most];
        r.total_s = elapsed;
        auto& s = settings;
        // The values are those in force at the end of the text, and infinity shows a limit that
        // was never stated.
        s[sMaxFeed].value.assign(max_feed.begin(), max_feed.end());
        s[sMaxAccel].value.assign(max_accel.begin(), max_accel.end());
        s[sPrintAccel].value = {accel_print};
        s[sTravelAccel].value = {accel_travel};
        s[sRetractAccel].value = {accel_retract};
        s[sPrintAccelCap].value = {cap_print};
        s[sTravelAccelCap].value = {cap_travel};
        s[sRetractAccelCap].value = {cap_retract};
        s[sMaxVelocity].value = {max_velocity};
        // A share has no single value, so it is shown as applied to the print acceleration.
        s[sAccelToDecel].value = {a2d_abs > 0 ? a2d_abs : a2d_ratio * accel_print};
        if (a2d_ratio > 0 && a2d_abs <= 0 && s[sAccelToDecel].source == "none") s[sAccelToDecel].source = "firmware default";
        s[sJerk].value.assign(jerk.begin(), jerk.end());
        s[sDeviation].value = {deviation};
        s[sSquareCorner].value = {scv};
        s[sFwRetract].value = {fw_len, fw_feed, fw_unfeed};
        r.settings.assign(s.begin(), s.end());
    }
};

}  // namespace

MachineTimeReport machine_time(std::string_view gcode, const MachineFallback& fallback) {
    Estimator est(fallback);
    est.run(gcode);
    // A member is not moved implicitly on return, so std::move spares a copy of the report's
    // vectors.
    return std::move(est.r);
}

// Writes the report as one object with fixed key order. Layers and marks become pairs; roles and
// settings become objects.
std::string machine_time_to_json(const MachineTimeReport& r) {
    json::Writer w;
    w.begin_object();
    w.key("model");
    w.string("machine");
    auto num = [&](std::string_view k, double x) {
        w.key(k);
        w.f64(x);
    };
    num("total_s", r.total_s);
    num("print_s", r.print_s);
    num("travel_s", r.travel_s);
    num("retract_s", r.retract_s);
    num("dwell_s", r.dwell_s);
    num("before_first_layer_s", r.before_first_layer_s);
    w.key("blocks");
    w.u64(r.blocks);
    w.key("arcs");
    w.u64(r.arcs);
    w.key("dwells");
    w.u64(r.dwells);
    w.key("firmware_retracts");
    w.u64(r.firmware_retracts);
    w.key("corner_rule");
    w.string(r.corner_rule);
    w.key("per_layer");
    w.begin_array();
    for (const auto& [z, s] : r.per_layer) {
        w.begin_array();
        // NaN for a layer that was marked but never extruded.
        w.f64(z);
        w.f64(s);
        w.end_array();
    }
    w.end_array();
    w.key("by_role");
    w.begin_array();
    // The first entry is the empty label, present even with zero seconds.
    for (const auto& [label, s] : r.by_role) {
        w.begin_object();
        w.key("role");
        w.string(label);
        w.key("s");
        w.f64(s);
        w.end_object();
    }
    w.end_array();
    w.key("elapsed_marks");
    w.begin_array();
    for (const auto& [slicer, model] : r.elapsed_marks) {
        // The slicer's own time comes first, then the model's time at the same place.
        w.begin_array();
        w.f64(slicer);
        w.f64(model);
        w.end_array();
    }
    w.end_array();
    w.key("settings");
    w.begin_array();
    for (const MachineSetting& s : r.settings) {
        w.begin_object();
        w.key("name");
        w.string(s.name);
        w.key("value");
        w.begin_array();
        // Per-axis settings have four numbers in X, Y, Z, E order, firmware retraction has length
        // and two speeds, and the others have one.
        for (double x : s.value) w.f64(x);
        w.end_array();
        w.key("source");
        w.string(s.source);
        w.key("changes");
        w.u64(s.changes);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace vesk
