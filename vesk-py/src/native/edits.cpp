// Edited copies of a _vesk.Program's plan checked in one call: the handle's own denotation
// and action index are the reference; only the layers each candidate touches are copied,
// rasterised and compared, on the pool, without the interpreter lock.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "program.hpp"
#include "vesk/passes/edit_batch.hpp"

namespace vesk::py::native {

namespace {

// An action text that could not be read: the candidate's edits stop before it, and its
// message stands unless an earlier edit of the same candidate fails first.
struct Unreadable {
    std::size_t edit = 0;
    std::string message;
};

[[noreturn]] void malformed(uint64_t candidate) {
    raise_value("candidate " + std::to_string(candidate) +
                ": malformed edit list (expected s<seed>: and a<length>:<action JSON> items)");
}

// One candidate's edits, packed as s<seed>: for a seed and a<n>:<n bytes of action JSON>
// for an action (n counts UTF-8 bytes).
std::optional<Unreadable> unpack(std::string_view text, uint64_t candidate, std::vector<EditStep>& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char tag = text[pos++];
        uint64_t v = 0;
        const char* begin = text.data() + pos;
        const char* end = text.data() + text.size();
        auto [p, ec] = std::from_chars(begin, end, v);
        if (ec != std::errc{} || p == begin || p == end || *p != ':') malformed(candidate);
        pos = static_cast<std::size_t>(p - text.data()) + 1;
        if (tag == 's') {
            out.emplace_back(v);
        } else if (tag == 'a') {
            if (v > text.size() - pos) malformed(candidate);
            auto act = action_from_json(text.substr(pos, static_cast<std::size_t>(v)));
            pos += static_cast<std::size_t>(v);
            if (!act) return Unreadable{out.size(), "invalid action JSON; " + act.error().message};
            out.emplace_back(std::move(*act));
        } else {
            malformed(candidate);
        }
    }
    return std::nullopt;
}

void call_method(PyObject* o, const char* name) {
    Ref r = check(PyObject_CallMethod(o, name, nullptr));
}

bool current(const Handle& h) {
    const std::size_t n = h.plan.layers.size();
    return h.cache.size() == n && h.cache.dirty_count() == 0 && h.actions.valid() && h.actions.layer_count() == n;
}

}  // namespace

Ref program_verify_edits(const Args& a) {
    PyObject* o = a.object(0);
    // Exactly _vesk's type: only its objects have the layout read here.
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != reinterpret_cast<PyObject*>(g_program_type)) {
        PyErr_SetString(PyExc_TypeError, "program: expected a Program");
        throw PyErrSet{};
    }
    const std::vector<std::string_view>& packed = a.str_list(1);
    const uint64_t first = a.index(2);

    std::vector<std::vector<EditStep>> cands(packed.size());
    std::vector<std::optional<Unreadable>> unreadable(packed.size());
    for (std::size_t c = 0; c < packed.size(); ++c) unreadable[c] = unpack(packed[c], first + c, cands[c]);

    // The handle brings its own cache and index up to date (through _vesk, whose memory
    // budget owns them); from here on they are only read. A current handle is left alone,
    // so that calls from several threads can share it (the refresh borrows it exclusively).
    if (!current(*reinterpret_cast<ProgramObject*>(o)->h)) {
        call_method(o, "fingerprint");
        call_method(o, "action_count");
    }

    std::vector<EditVerdict> verdicts;
    {
        const SharedPlan borrowed(o);  // keeps edits of the handle out meanwhile
        const Handle& h = *reinterpret_cast<ProgramObject*>(o)->h;
        if (!current(h))
            raise_value("program: its denotation is not current");  // only a concurrent edit could do this
        const EditReference ref{h.plan, h.cache.layers(), h.actions};
        AllowThreads unlocked;
        verdicts = check_edit_batch(ref, cands);
    }

    std::vector<bool> out(verdicts.size());
    for (std::size_t c = 0; c < verdicts.size(); ++c) {
        const EditVerdict& v = verdicts[c];
        if (!v.applied)
            raise_value("candidate " + std::to_string(first + c) + ": action failed: " +
                        std::string(action_error_name(v.error)));
        if (unreadable[c]) raise_value("candidate " + std::to_string(first + c) + ": " + unreadable[c]->message);
        out[c] = v.same;
    }
    return list_of_bool(out);
}

}  // namespace vesk::py::native
