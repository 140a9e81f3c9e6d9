// The bounded pattern search behind regexParsesBuffer.
#include "utils/versionPattern.h"

#include <bitset>
#include <cctype>
#include <cstdint>
#include <vector>

#include "utils/log.h"

namespace {

// A Pike-style automaton for the pattern subset documented at
// regexParsesBuffer. Every atom matches exactly one byte, so the program
// has no empty loops; threads are kept in priority order, which gives the
// leftmost, greedy-first match of a backtracking engine in time
// proportional to buffer size times program size.
class PatternMatcher {
public:
    // Patterns longer than this are refused before any parsing, which bounds the program size and
    // so the per-byte work and memory of search.
    static constexpr size_t kMaxPatternLength = 256;
    // Marks a group bound that was never recorded. In the mark vectors it also marks a program
    // counter that has not yet been reached at any position.
    static constexpr size_t kUnset = SIZE_MAX;

    // Clears any earlier program first. On failure the program may be left partly built, and
    // regexParsesBuffer then returns before searching.
    bool compile(const std::string& pattern);
    // True when found; the group's bounds stay kUnset when it took no part.
    bool search(const unsigned char* text, size_t size, size_t& groupBegin, size_t& groupEnd) const;

private:
    using ByteSet = std::bitset<256>;
    // kByte consumes one byte that is in its set; kSplit forks to x and then y; kJump goes to x;
    // kSaveBegin and kSaveEnd record the current position as the group bounds; kMatch accepts.
    enum Op { kByte, kSplit, kJump, kSaveBegin, kSaveEnd, kMatch };
    struct Inst {
        Op op;
        int x;  // kJump, kSplit: preferred target
        int y;  // kSplit: other target
        // Read only by kByte.
        ByteSet set;
    };
    // A pending thread: addThread pushes only threads that stop at a kByte or kMatch. It carries
    // the group bounds that this thread has recorded so far.
    struct Thread {
        int pc;
        size_t begin;
        size_t end;
    };

    // Advances i past the backslash and its character. Class escapes add their bytes and leave
    // *single at -1; single-byte escapes set *single and add that byte, which is what lets
    // parseClass use them as range ends.
    static bool parseEscape(const std::string& p, size_t& i, ByteSet& set, int* single);
    // Replaces `set` with the class; it does not add to it.
    static bool parseClass(const std::string& p, size_t& i, ByteSet& set);
    static bool parseAtom(const std::string& p, size_t& i, ByteSet& set);

    // Returns the index of the new instruction so that compile can patch split targets afterwards.
    int emit(Op op, int x = 0, int y = 0, const ByteSet& set = ByteSet()) {
        program_.push_back(Inst{op, x, y, set});
        return static_cast<int>(program_.size()) - 1;
    }
    void addThread(std::vector<Thread>& list, std::vector<size_t>& mark, int pc, size_t begin, size_t end,
                   size_t sp) const;

    // Rebuilt by each compile; the last instruction is always kMatch.
    std::vector<Inst> program_;
};

bool PatternMatcher::parseEscape(const std::string& p, size_t& i, ByteSet& set, int* single) {
    // p[i] is the backslash.
    if (i + 1 >= p.size()) return false;
    unsigned char e = static_cast<unsigned char>(p[i + 1]);
    // Advancing before the switch leaves i past the escape on every return path.
    i += 2;
    *single = -1;
    // The class is built apart from `set` because inside brackets `set` already holds earlier
    // items, and flipping it directly would negate those too.
    ByteSet cls;
    switch (e) {
        case 's':
        case 'S':
            // With \S the flip leaves the 250 bytes that are not one of these six.
            for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) cls.set(c);
            if (e == 'S') cls.flip();
            set |= cls;
            return true;
        case 'd':
        case 'D':
            // With \D the flip leaves 246 bytes.
            for (unsigned char c = '0'; c <= '9'; ++c) cls.set(c);
            if (e == 'D') cls.flip();
            set |= cls;
            return true;
        case 't': *single = '\t'; break;
        case 'n': *single = '\n'; break;
        case 'r': *single = '\r'; break;
        case 'f': *single = '\f'; break;
        case 'v': *single = '\v'; break;
        default:
            // Other bytes, such as "\." or "\\", stand for themselves.
            if (isalnum(e)) return false;  // \b, \w, \x.., \1 and the like
            *single = e;
            break;
    }
    set.set(static_cast<size_t>(*single));
    return true;
}

bool PatternMatcher::parseClass(const std::string& p, size_t& i, ByteSet& set) {
    // p[i] is the opening bracket.
    ++i;
    // A caret negates only right after the bracket; anywhere else it is read as a literal byte.
    bool negate = i < p.size() && p[i] == '^';
    if (negate) ++i;
    ByteSet cls;
    for (;;) {
        // A class with no closing bracket is refused.
        if (i >= p.size()) return false;
        // Because this check comes first, "[]" is an empty class that matches nothing, and "[^]"
        // matches all 256 bytes.
        if (p[i] == ']') {
            ++i;
            break;
        }
        // Stays -1 for class escapes such as \d, so they cannot start a range.
        int low = -1;
        if (p[i] == '\\') {
            if (!parseEscape(p, i, cls, &low)) return false;
        } else {
            low = static_cast<unsigned char>(p[i++]);
            cls.set(static_cast<size_t>(low));
        }
        // A dash before the closing bracket is literal: "[a-]" takes 'a', and the next pass adds
        // '-'.
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            ++i;
            int high = -1;
            // The bytes of the high end come from the loop below, so its escape's own set is
            // thrown away.
            ByteSet ignored;
            if (p[i] == '\\') {
                if (!parseEscape(p, i, ignored, &high)) return false;
            } else {
                high = static_cast<unsigned char>(p[i++]);
            }
            // "[0-9]" gives low 48 and high 57 and sets 10 bytes; "[9-0]" and "[\d-z]" are
            // refused.
            if (low < 0 || high < 0 || low > high) return false;  // a range needs two bytes, in order
            for (int c = low; c <= high; ++c) cls.set(static_cast<size_t>(c));
        }
    }
    // Negation applies once, after every item has been added.
    if (negate) cls.flip();
    set = cls;
    return true;
}

bool PatternMatcher::parseAtom(const std::string& p, size_t& i, ByteSet& set) {
    // Cleared first so that callers may pass a set they reuse.
    set.reset();
    // The caller's loop guarantees i < p.size().
    unsigned char c = static_cast<unsigned char>(p[i]);
    int single = -1;
    switch (c) {
        case '.':
            // Every byte except line feed and carriage return: 254 in all.
            set.set();
            set.reset('\n');
            set.reset('\r');
            ++i;
            return true;
        case '\\':
            return parseEscape(p, i, set, &single);
        case '[':
            return parseClass(p, i, set);
        // A metacharacter in atom position is refused, so a leading "*" or "a|b" fails here.
        case '*': case '+': case '?': case '{': case '}':
        case '|': case '^': case '$': case '(': case ')': case ']':
            return false;
        default:
            // Any other byte, including NUL and bytes of 128 and above, is a literal.
            set.set(c);
            ++i;
            return true;
    }
}

// The characters that may follow an atom as a quantifier ("{" only to be
// refused).
bool isQuantifier(char c) {
    // '{' is listed so that a brace right after a quantifier or a group is refused. After a plain
    // atom it is left to parseAtom, which also refuses it.
    return c == '*' || c == '+' || c == '?' || c == '{';
}

bool PatternMatcher::compile(const std::string& p) {
    program_.clear();
    if (p.size() > kMaxPatternLength) return false;
    int groups = 0;
    bool inGroup = false;
    size_t i = 0;
    while (i < p.size()) {
        if (p[i] == '(') {
            // Nested groups and "(?" forms are refused.
            if (inGroup || (i + 1 < p.size() && p[i + 1] == '?')) return false;
            inGroup = true;
            // Only the first group emits save instructions. In "(a)(b)" the second group is parsed
            // but records nothing, so `out` holds the text of "a".
            if (++groups == 1) emit(kSaveBegin);
            ++i;
            continue;
        }
        if (p[i] == ')') {
            if (!inGroup) return false;
            inGroup = false;
            if (groups == 1) emit(kSaveEnd);
            ++i;
            // A quantified group such as "(ab)*" is refused.
            if (i < p.size() && isQuantifier(p[i])) return false;
            continue;
        }
        ByteSet set;
        if (!parseAtom(p, i, set)) return false;
        char quantifier = i < p.size() && isQuantifier(p[i]) && p[i] != '{' ? p[i] : '\0';
        if (quantifier != '\0') {
            ++i;
            if (i < p.size() && isQuantifier(p[i])) return false;  // "a**", "a+?" (lazy), "a?{2}"
        }
        // Index of the first instruction this atom emits; the loop targets are computed from it.
        int here = static_cast<int>(program_.size());
        switch (quantifier) {
            case '*': {
                // here: split body, out; body: byte; jump here; out:
                int split = emit(kSplit);
                emit(kByte, 0, 0, set);
                emit(kJump, here);
                program_[split].x = split + 1;
                // With here = 0: 0 split 1,3; 1 byte; 2 jump 0; so y = 3, the first instruction
                // after the loop.
                program_[split].y = static_cast<int>(program_.size());
                break;
            }
            case '+':
                // here: byte; split here, out; out:
                emit(kByte, 0, 0, set);
                // Preferring `here` keeps looping first, which makes "+" greedy.
                emit(kSplit, here, here + 2);
                break;
            case '?':
                // split body, out; body: byte; out:
                emit(kSplit, here + 1, here + 2);
                emit(kByte, 0, 0, set);
                break;
            default:
                emit(kByte, 0, 0, set);
                break;
        }
    }
    // A group that is never closed is refused.
    if (inGroup) return false;
    // kMatch comes last, so a kByte is never the last instruction and thread.pc + 1 in search
    // stays in range.
    emit(kMatch);
    return true;
}

void PatternMatcher::addThread(std::vector<Thread>& list, std::vector<size_t>& mark, int pc, size_t begin,
                               size_t end, size_t sp) const {
    // The recursion follows the program's jumps only: its depth is bounded by
    // the program's size, never by the text.
    if (mark[pc] == sp) return;
    // Stamping pc with the current position stops loops. It also keeps only the first,
    // higher-priority arrival at each pc.
    mark[pc] = sp;
    const Inst& inst = program_[pc];
    switch (inst.op) {
        case kJump:
            addThread(list, mark, inst.x, begin, end, sp);
            break;
        case kSplit:
            // The preferred target is followed first, so its threads come earlier in the list.
            addThread(list, mark, inst.x, begin, end, sp);
            addThread(list, mark, inst.y, begin, end, sp);
            break;
        case kSaveBegin:
            // The group's begin becomes the current position sp.
            addThread(list, mark, pc + 1, sp, end, sp);
            break;
        case kSaveEnd:
            // The group's end becomes the current position sp.
            addThread(list, mark, pc + 1, begin, sp, sp);
            break;
        case kByte:
        case kMatch:
            list.push_back(Thread{pc, begin, end});
            break;
    }
}

bool PatternMatcher::search(const unsigned char* text, size_t size, size_t& groupBegin, size_t& groupEnd) const {
    const size_t count = program_.size();
    std::vector<Thread> current, next;
    current.reserve(count);
    next.reserve(count);
    // One mark vector per list. They are swapped along with the lists, so each vector is stamped
    // with the position its list belongs to.
    std::vector<size_t> currentMark(count, kUnset), nextMark(count, kUnset);
    bool matched = false;
    // The extra step at sp == size lets a match end at the end of the text. An empty pattern
    // matches at 0 with no group.
    for (size_t sp = 0; sp <= size; ++sp) {
        // A new attempt starting here ranks below every earlier one.
        if (!matched) addThread(current, currentMark, 0, kUnset, kUnset, sp);
        // When every thread has died, the search stops early.
        if (current.empty()) break;
        next.clear();
        for (const Thread& thread : current) {
            const Inst& inst = program_[thread.pc];
            if (inst.op == kMatch) {
                // Threads after this one rank lower: drop them.
                matched = true;
                groupBegin = thread.begin;
                groupEnd = thread.end;
                break;
            }
            // At sp == size no byte is read, so only kMatch threads can still count.
            if (sp < size && inst.set.test(text[sp])) {
                // For "v(\d+)" on "v12;", the match at position 2 records 1..2, and the higher
                // thread then matches at position 3 with 1..3, giving "12".
                addThread(next, nextMark, thread.pc + 1, thread.begin, thread.end, sp + 1);
            }
        }
        current.swap(next);
        currentMark.swap(nextMark);
    }
    return matched;
}

}  // namespace

bool regexParsesBuffer(std::string& out, const char* buffer, size_t size, const std::string& pattern) {
    PatternMatcher matcher;
    // The pattern is compiled first, so an unsupported pattern is logged even when the buffer is
    // refused.
    if (!matcher.compile(pattern)) {
        VQC_LOG_ERR("unsupported search pattern: %s\n", pattern.c_str());
        return false;
    }
    // A null buffer with size zero counts as empty text, because search reads no byte when size is
    // 0.
    if (buffer == nullptr && size != 0) return false;
    size_t begin = PatternMatcher::kUnset;
    size_t end = PatternMatcher::kUnset;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(buffer);
    if (!matcher.search(text, size, begin, end)) return false;
    // Both bounds are unset when the pattern has no group.
    if (begin != PatternMatcher::kUnset && end != PatternMatcher::kUnset && begin <= end) {
        // With begin 1 and end 3 this copies 2 bytes starting at buffer[1].
        out.assign(buffer + begin, end - begin);
    } else {
        out.clear();
    }
    return true;
}
