// The items a server offers: their identifiers, types, access rights and what gives them their
// values, with the branch tree that browsing walks. Built once, then only read: server objects
// of the same configuration share one address space.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "servers/opcsim/item_value.h"

namespace opcsim {

// What computes a simulated item's value from the time since the server started.
enum class Signal : uint8_t {
    None,     // a register: holds what was last written (or its initial value)
    Sine,     // offset + amplitude * sin(2 pi t / period)
    Ramp,     // offset + amplitude * (t mod period) / period
    Square,   // offset + amplitude in the first half of each period, offset - amplitude after
    Random,   // offset + amplitude * r, r in [0, 1) drawn anew for every instant
    Counter,  // offset + number of whole periods since the start
    Toggle,   // true in the second half of each period (flips every period / 2)
};

struct SignalShape {
    double period = 10.0;  // seconds, > 0
    double amplitude = 1.0;
    double offset = 0.0;
};

// Items with a meaning for the server itself.
enum class Special : uint8_t {
    None,
    ServerState,  // VT_I4: the server state; writes of 1..6 set it
    Shutdown,     // VT_BSTR: a write sends the shutdown notice with the written text
};

struct ItemDef {
    std::u16string id;
    VARTYPE type = VT_EMPTY;
    DWORD access = OPC_READABLE;
    Signal signal = Signal::None;
    SignalShape shape;
    Special special = Special::None;
    Value initial;  // registers and special items
};

// Transparent hashing, so look-ups take a u16string_view without building a string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const { return std::hash<std::u16string_view>{}(s); }
};
struct TextEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
};
template <class V>
using TextMap = std::unordered_map<std::u16string, V, TextHash, TextEqual>;

class AddressSpace {
  public:
    // In a hierarchical space "." splits an identifier into branch names and the item's name.
    // A branch keeps only its own name: its path is its parents' names, so a deep identifier
    // costs memory in proportion to its length, not to its length times its depth.
    struct Branch {
        std::u16string name;  // as the parent lists it; "" for the root
        size_t parent = 0;
        std::vector<size_t> branches;  // child branches, in the order they first appeared
        std::vector<size_t> leaves;    // items directly in this branch, in the order added
    };
    static constexpr size_t kRoot = 0;
    // The most branch names an identifier may hold before the item's own name: deep enough for
    // any plant, shallow enough that whatever walks the tree stays cheap.
    static constexpr size_t kMaxDepth = 256;

    explicit AddressSpace(OPCNAMESPACETYPE organization);

    // Adds an item; false when its identifier is already taken, not well-formed for the space's
    // organisation or nested deeper than kMaxDepth branches.
    bool Add(ItemDef item);
    // The number of branch names in a hierarchical identifier (the dots in it); 0 when flat.
    size_t DepthOf(std::u16string_view id) const;

    OPCNAMESPACETYPE Organization() const { return organization_; }
    const std::vector<ItemDef>& Items() const { return items_; }
    const ItemDef& Item(size_t index) const { return items_[index]; }
    std::optional<size_t> Find(std::u16string_view id) const;

    // The item's name within its branch: the text after the last "." (hierarchical) or the
    // whole identifier (flat).
    std::u16string_view LeafName(size_t index) const;

    // The tree; a flat space has only the root, holding every item.
    const std::vector<Branch>& Branches() const { return branches_; }
    const Branch& BranchAt(size_t index) const { return branches_[index]; }
    // The branch of a fully qualified path ("" is the root).
    std::optional<size_t> FindBranch(std::u16string_view path) const;
    // The branch `path` names below `parent` ("A" or "A.B").
    std::optional<size_t> FindChildBranch(size_t parent, std::u16string_view path) const;
    // A branch's fully qualified path ("Plant.Line1"; "" for the root), built from its names.
    std::u16string PathOf(size_t branch) const;

  private:
    // A child branch by its parent and its own name.
    struct ChildKey {
        size_t parent;
        std::u16string name;
    };
    struct ChildKeyView {
        size_t parent;
        std::u16string_view name;
    };
    struct ChildHash {
        using is_transparent = void;
        size_t operator()(const ChildKeyView& k) const {
            return std::hash<std::u16string_view>{}(k.name) ^ (k.parent * 0x9E3779B97F4A7C15ull);
        }
        size_t operator()(const ChildKey& k) const {
            return (*this)(ChildKeyView{k.parent, k.name});
        }
    };
    struct ChildEqual {
        using is_transparent = void;
        static ChildKeyView View(const ChildKey& k) { return {k.parent, k.name}; }
        static ChildKeyView View(const ChildKeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return View(a).parent == View(b).parent && View(a).name == View(b).name;
        }
    };

    // The branch at the end of the dot-separated names of `path` ("" is the root), made where
    // missing. `path` must be well-formed (no empty name).
    size_t BranchFor(std::u16string_view path);
    // The same without making anything: nothing when a branch is missing.
    std::optional<size_t> Walk(size_t from, std::u16string_view path) const;

    OPCNAMESPACETYPE organization_;
    std::vector<ItemDef> items_;
    TextMap<size_t> itemIndex_;
    std::vector<Branch> branches_;
    std::unordered_map<ChildKey, size_t, ChildHash, ChildEqual> children_;
};

using SharedAddressSpace = std::shared_ptr<const AddressSpace>;

// The address spaces the server classes offer when no file replaces them.
SharedAddressSpace DefaultHierarchicalSpace();
SharedAddressSpace DefaultFlatSpace();

}  // namespace opcsim
