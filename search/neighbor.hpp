// Candidates and their one ordering. A Neighbor is a training point with its
// accumulated distance from the query; neighborLess orders by distance and,
// at equal distance, by index, so every result has one defined order and the
// K least candidates are the same whatever order they were offered in.
//
// NaN distances make neighborLess inconsistent (it can form cycles), so the
// heap below is written with loops bounded by its size whatever the
// comparison answers, and the final sort uses resultOrder, which equals
// neighborLess whenever no NaN is present and puts NaN distances last. With
// NaN the K kept depend on how they were collected: the heap of KnnCollector
// is then the one procedure, and SortedCollector, the faster one for a small
// K, only serves searches that meet no NaN.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace kdsearch {

template <typename T>
struct Neighbor {
    T distance;      // accumulated form
    uint32_t index;  // 0-based column of the training points
};

template <typename T>
using NeighborList = std::vector<Neighbor<T>>;

// Written with bitwise operators: the three comparisons become one value,
// and the caller's single branch on it replaces three that a tie-heavy data
// set makes unpredictable.
template <typename T>
inline bool neighborLess(const Neighbor<T>& a, const Neighbor<T>& b) noexcept {
    // Equal distances, or a NaN on either side, fall to the index.
    return (a.distance < b.distance) | (!(a.distance > b.distance) & (a.index < b.index));
}

// A strict weak order: neighborLess among non-NaN distances, then every NaN
// distance, by index.
template <typename T>
inline bool resultOrder(const Neighbor<T>& a, const Neighbor<T>& b) noexcept {
    const bool aNaN = std::isnan(a.distance);
    const bool bNaN = std::isnan(b.distance);
    if (aNaN || bNaN) return aNaN == bNaN ? a.index < b.index : bNaN;
    return neighborLess(a, b);
}

// List: a NeighborList, or any run of Neighbor records with the same
// begin(), end(), data(), size(), operator[] and resize() (the small list of
// a call of one query).
template <typename List>
inline void sortAscending(List& list) {
    // A lambda rather than the function's address, so that the comparison
    // is inlined into the sort.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return resultOrder(a, b); });
}

// sortAscending for a list none of whose distances is NaN (the hits of a
// radius search, each at most the radius): neighborLess is then "nearer, or
// as near and numbered lower", a strict order, and the sort needs neither
// the NaN tests of resultOrder nor the bitwise form.
//
// A short list out of order in more than one place is sorted by ranks
// instead: each entry's place is the count of entries before it, from one
// comparison of every pair, with no branch on its answer, where the
// insertions of a sort end at places hard to foresee (a few hits per query,
// in no order). Of two entries that neither precedes (the same point at the
// same distance, from a leaf list that names it twice) the earlier in the
// list is counted before, so the places are distinct and the list ends as a
// sort leaves it. A list in order is left as it is, and one out of order in
// one place is left to the sort, whose insertions are then foreseeable (the
// hits of one grid site, numbered in leaf order). Measured, module alone on
// 10^6 points, radius of about the 10th neighbour's distance, against the
// sort of every list: uniform 3-D 4-7 % faster (both orders, double and
// single), clustered 3-D 0-4 %; the 2-D grid with duplicates and 8-D
// within noise. Ranks of every list up to 16 made the grid 10-15 % slower.
template <typename List>
inline void sortAscendingNoNaN(List& list) {
    constexpr size_t kRankedUpTo = 16;
    const size_t n = list.size();
    const auto sortAll = [&list] {
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
        });
    };
    if (n > kRankedUpTo) return sortAll();
    uint32_t descents = 0;
    for (size_t i = 1; i < n; ++i) descents += neighborLess(list[i], list[i - 1]);
    if (descents == 0) return;
    if (descents == 1) return sortAll();
    using Entry = std::remove_reference_t<decltype(list[0])>;
    uint32_t place[kRankedUpTo] = {};
    for (size_t i = 1; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
            const bool iBefore = neighborLess(list[i], list[j]);
            place[i] += !iBefore;
            place[j] += iBefore;
        }
    }
    Entry sorted[kRankedUpTo];
    for (size_t i = 0; i < n; ++i) sorted[place[i]] = list[i];
    std::copy_n(sorted, n, list.begin());
}

// Max-heap under neighborLess over list[0, size): restores the heap below
// position `hole` holding `value`. Each step moves to a child, so the loop
// ends within log2(size) steps whatever the comparisons answer.
template <typename T>
inline void siftDown(Neighbor<T>* heap, size_t size, size_t hole, Neighbor<T> value) noexcept {
    for (;;) {
        size_t child = 2 * hole + 1;
        if (child >= size) break;
        if (child + 1 < size && neighborLess(heap[child], heap[child + 1])) ++child;
        if (!neighborLess(value, heap[child])) break;
        heap[hole] = heap[child];
        hole = child;
    }
    heap[hole] = value;
}

template <typename List>
inline void makeHeap(List& list) noexcept {
    const size_t size = list.size();
    for (size_t i = size / 2; i-- > 0;) siftDown(list.data(), size, i, list[i]);
}

// Replaces the greatest entry by r and restores the heap: r is placed at the
// top and sifted down, which keeps the same K entries as a removal followed
// by an insertion.
template <typename T, typename List>
inline void replaceTop(List& list, Neighbor<T> r) noexcept {
    siftDown(list.data(), list.size(), 0, r);
}

// Bounded collection of the k least candidates under neighborLess. Below k
// entries candidates are stored in arrival order; at k the list becomes a
// max-heap whose top is the current k-th nearest, the pruning bound. The
// list is sized k up front and written slot by slot (a candidate built as a
// whole and then copied in costs a store-to-load stall per entry);
// finishSorted() trims it to the entries kept and sorts them.
template <typename T, typename List = NeighborList<T>>
class KnnCollector {
public:
    explicit KnnCollector(List& list) noexcept : list_(list) {}

    // Empties the list (keeping its storage) and sizes it for k entries.
    void reset(size_t k) {
        k_ = k;
        size_ = 0;
        list_.resize(k);
    }
    // Leaves in the list exactly the entries kept, sorted ascending.
    void finishSorted() {
        list_.resize(size_);
        if (size_ > 1) sortAscending(list_);  // a K = 1 search would call the sort for one entry
    }
    bool full() const noexcept { return size_ == k_; }
    // Whether it keeps one entry (k = 1): after candidates none of which,
    // nor the entry, is NaN, it then holds the least of them and the entry
    // under neighborLess, whatever order they came in.
    bool keepsOne() const noexcept { return k_ == 1; }
    // Once full, a candidate that neighborLess does not put before top()
    // leaves everything as it was.
    static constexpr bool kRefusesTiesAfterTop = true;
    // The k-th smallest distance so far; valid only when full().
    T worst() const noexcept { return list_[0].distance; }
    // The greatest of the k kept; valid only when full().
    Neighbor<T> top() const noexcept { return list_[0]; }

    // Inlined into the leaf scans: most candidates are refused by the one
    // comparison with the top, and a call per candidate would cost more
    // than that comparison.
    __attribute__((always_inline)) void offer(T distance, uint32_t index) noexcept {
        if (size_ < k_) {
            Neighbor<T>& slot = list_[size_++];
            slot.distance = distance;
            slot.index = index;
            if (size_ == k_ && k_ > 1) makeHeap(list_);
        } else if (neighborLess(Neighbor<T>{distance, index}, list_[0])) {
            replaceTop(list_, Neighbor<T>{distance, index});
        }
    }

private:
    List& list_;
    size_t k_ = 0;
    size_t size_ = 0;
};

// Sorts eight order keys ascending by the 19 compare-exchanges of a sorting
// network of depth 6: every step is a comparison and two selections, with no
// branch to mispredict.
template <typename Key>
inline void sortEightKeys(Key* key) noexcept {
    const auto exchange = [](Key& a, Key& b) {
        const Key lesser = b < a ? b : a;
        b = b < a ? a : b;
        a = lesser;
    };
    exchange(key[0], key[2]), exchange(key[1], key[3]), exchange(key[4], key[6]), exchange(key[5], key[7]);
    exchange(key[0], key[4]), exchange(key[1], key[5]), exchange(key[2], key[6]), exchange(key[3], key[7]);
    exchange(key[0], key[1]), exchange(key[2], key[3]), exchange(key[4], key[5]), exchange(key[6], key[7]);
    exchange(key[2], key[4]), exchange(key[3], key[5]);
    exchange(key[1], key[4]), exchange(key[3], key[6]);
    exchange(key[1], key[2]), exchange(key[3], key[4]), exchange(key[5], key[6]);
}

// The order key of a candidate: its distance's bits above its index. The
// candidates of SortedCollector have no distance that is negative, -0 or
// NaN (a term of these metrics is never negative nor -0, so neither is a
// sum or maximum of terms from 0; a NaN is only noted), and the bits of such
// values, read as an unsigned integer, rise with the value: a key is below
// another exactly when its candidate is nearer, or as near and numbered
// lower.
template <typename T>
using OrderKey = std::conditional_t<sizeof(T) == 8, unsigned __int128, uint64_t>;
template <typename T>
using DistanceBits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
template <typename T>
constexpr unsigned kOrderKeyIndexBits = 8 * (sizeof(OrderKey<T>) - sizeof(T));

template <typename T>
inline OrderKey<T> orderKeyOf(T distance, uint32_t index) noexcept {
    DistanceBits<T> bits;
    std::memcpy(&bits, &distance, sizeof bits);
    return OrderKey<T>(bits) << kOrderKeyIndexBits<T> | index;
}
template <typename T>
inline T distanceOfKey(OrderKey<T> key) noexcept {
    const auto bits = DistanceBits<T>(key >> kOrderKeyIndexBits<T>);
    T distance;
    std::memcpy(&distance, &bits, sizeof distance);
    return distance;
}

// The entries of SortedCollector. In single precision each is held as its
// order key, one 64-bit integer: one comparison, with one branch, orders a
// candidate and an entry, ties included. In double precision the key takes
// two registers and more instructions than the comparisons it replaces
// (measured 1 % more per call at 8-D), so the distances and indices are held
// apart, each moved field by field (a load then meets a store of its own
// size), and compared distance first; only the sort of the first eight
// takes keys.
template <typename T>
class SortedEntries;

template <>
class SortedEntries<float> {
public:
    using Candidate = uint64_t;
    static Candidate candidate(float distance, uint32_t index) noexcept { return orderKeyOf(distance, index); }
    float distance(size_t j) const noexcept { return distanceOfKey<float>(key_[j]); }
    uint32_t index(size_t j) const noexcept { return uint32_t(key_[j]); }
    bool precedes(Candidate c, size_t j) const noexcept { return c < key_[j]; }
    void put(size_t j, Candidate c) noexcept { key_[j] = c; }
    Candidate at(size_t j) const noexcept { return key_[j]; }
    void move(size_t to, size_t from) noexcept { key_[to] = key_[from]; }
    void sortFirstEight() noexcept { sortEightKeys(key_); }

private:
    uint64_t key_[32];
};

template <>
class SortedEntries<double> {
public:
    struct Candidate {
        double distance;
        uint32_t index;
    };
    static Candidate candidate(double distance, uint32_t index) noexcept { return {distance, index}; }
    double distance(size_t j) const noexcept { return distance_[j]; }
    uint32_t index(size_t j) const noexcept { return index_[j]; }
    // Nearer, or as near and numbered lower (neither distance is NaN): the
    // distances alone decide but at a tie, and the index is compared there
    // only.
    bool precedes(Candidate c, size_t j) const noexcept {
        return c.distance < distance_[j] || (c.distance == distance_[j] && c.index < index_[j]);
    }
    void put(size_t j, Candidate c) noexcept {
        distance_[j] = c.distance;
        index_[j] = c.index;
    }
    Candidate at(size_t j) const noexcept { return {distance_[j], index_[j]}; }
    void move(size_t to, size_t from) noexcept {
        distance_[to] = distance_[from];
        index_[to] = index_[from];
    }
    void sortFirstEight() noexcept {
        OrderKey<double> key[8];
        for (size_t j = 0; j < 8; ++j) key[j] = orderKeyOf(distance_[j], index_[j]);
        sortEightKeys(key);
        for (size_t j = 0; j < 8; ++j) {
            distance_[j] = distanceOfKey<double>(key[j]);
            index_[j] = uint32_t(key[j]);
        }
    }

private:
    double distance_[32];
    uint32_t index_[32];
};

// The same k least candidates for a small k, kept sorted ascending once k
// are held: the first k are taken as they come and sorted when the k-th
// arrives; from then on an accepted candidate is moved into place past the
// few greater entries, with no heap to build and no sort at the end.
// Without NaN distances neighborLess is a strict order, so once full this
// holds after every offer exactly the entries KnnCollector holds, with the
// same greatest entry (the last here, the top there) and so the same pruning
// bound. A NaN distance is only noted: a search that met one must be made
// again with KnnCollector.
//
// The entries are held in the collector itself and copied to the list at
// the end: the offers then address them at a fixed place, without loading
// the list's storage, and the compiler can tell their stores from the
// collector's count.
template <typename T, typename List = NeighborList<T>>
class SortedCollector {
public:
    static constexpr size_t kMostK = 32;
    // From 2 up to a k beyond which the moves cost more than the heap.
    static constexpr bool serves(size_t k) noexcept { return k >= 2 && k <= kMostK; }

    explicit SortedCollector(List& list) noexcept : list_(list) {}

    void reset(size_t k) noexcept {
        k_ = k;
        size_ = 0;
        sawNaN_ = false;
    }
    // Leaves in the list exactly the entries kept, sorted ascending.
    void finishSorted() {
        if (size_ < k_) sortFilled(size_);  // fewer than k were offered
        list_.resize(size_);
        Neighbor<T>* out = list_.data();
        for (size_t j = 0; j < size_; ++j) {
            out[j].distance = entries_.distance(j);
            out[j].index = entries_.index(j);
        }
    }
    bool full() const noexcept { return size_ == k_; }
    // Once full, a candidate that is not NaN and that neighborLess does not
    // put before top() leaves everything as it was.
    static constexpr bool kRefusesTiesAfterTop = true;
    // The k-th smallest distance so far; valid only when full().
    T worst() const noexcept { return entries_.distance(k_ - 1); }
    // The greatest of the k kept; valid only when full().
    Neighbor<T> top() const noexcept { return {entries_.distance(k_ - 1), entries_.index(k_ - 1)}; }
    bool sawNaN() const noexcept { return sawNaN_; }

    __attribute__((always_inline)) void offer(T distance, uint32_t index) noexcept {
        if (std::isnan(distance)) {
            sawNaN_ = true;
            return;
        }
        const Candidate c = Entries::candidate(distance, index);
        if (size_ < k_) {
            entries_.put(size_++, c);
            if (size_ == k_) sortFilled(k_);
        } else if (entries_.precedes(c, k_ - 1)) {
            settle(k_ - 1, c);  // the greatest entry leaves
        }
    }

private:
    using Entries = SortedEntries<T>;
    using Candidate = typename Entries::Candidate;

    // Sorts the first n entries: from eight on, the first eight by a fixed
    // network (sortFirstEight), then each further one by insertion. Apart
    // from the offers: where each insertion ends is hard to foresee, and in
    // a loop of its own the mispredictions cost less than when each of the
    // first k is put in place as it arrives (measured 3 % faster on a 2-D
    // grid with duplicates, K = 10).
    __attribute__((noinline)) void sortFilled(size_t n) noexcept {
        size_t j = 1;
        if (n >= 8) {
            entries_.sortFirstEight();
            j = 8;
        }
        for (; j < n; ++j) settle(j, entries_.at(j));
    }
    // Writes c at `hole` (whose entry is given up) or below it, moving up
    // by one each entry below the hole that it precedes: with the entries
    // below the hole sorted, so then are those up to it.
    __attribute__((always_inline)) void settle(size_t hole, Candidate c) noexcept {
        for (; hole > 0 && entries_.precedes(c, hole - 1); --hole) entries_.move(hole, hole - 1);
        entries_.put(hole, c);
    }

    List& list_;
    size_t k_ = 0;
    size_t size_ = 0;
    bool sawNaN_ = false;
    Entries entries_;
};

}  // namespace kdsearch
