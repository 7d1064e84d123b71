/*
 * Builds and queries the item table and branch tree of an address space. Add checks an identifier,
 * refuses duplicates through itemIndex_, and in a hierarchical space files the item's index under
 * the branch its prefix names, making missing branches through BranchFor; a flat space puts every
 * item under the root. Branches live in a vector indexed by number with the root at kRoot, and
 * children_ maps a parent and a name to the child's index, so Walk descends one name at a time.
 * PathOf rebuilds a path by following parent links up to the root.
 */
#include "servers/opcsim/address_space.h"

#include <algorithm>

#include "servers/opcsim/item_id.h"

namespace opcsim {
namespace {

// Calls `visit` with each dot-separated name of `path` in order, as long as it answers true;
// answers whether every name was visited. An empty path has no names.
template <class Visit>
bool ForEachName(std::u16string_view path, Visit visit) {
    // An empty path visits nothing and counts as fully visited, so BranchFor and Walk answer their
    // starting branch for "".
    if (path.empty())
        return true;
    for (;;) {
        // With no dot left, substr(0, npos) gives the rest as the last name: "A.B" visits "A" and
        // then "B".
        const size_t dot = path.find(u'.');
        if (!visit(path.substr(0, dot)))
            return false;
        if (dot == std::u16string_view::npos)
            return true;
        path.remove_prefix(dot + 1);
    }
}

}  // namespace

AddressSpace::AddressSpace(OPCNAMESPACETYPE organization) : organization_(organization) {
    // Branch 0 must exist before any Add, because kRoot indexes it and every branch chain ends
    // there.
    branches_.push_back(Branch{});
}

size_t AddressSpace::DepthOf(std::u16string_view id) const {
    if (organization_ != OPC_NS_HIERARCHIAL)
        return 0;
    // Example: "Plant.Line1.Temp" has two dots, so depth 2.
    return static_cast<size_t>(std::count(id.begin(), id.end(), u'.'));
}

bool AddressSpace::Add(ItemDef item) {
    // Every check runs before anything is stored, so a refused item leaves no branch behind.
    if (!IsWellFormedItemId(item.id, organization_) || DepthOf(item.id) > kMaxDepth)
        return false;
    if (itemIndex_.find(std::u16string_view(item.id)) != itemIndex_.end())
        return false;
    const size_t index = items_.size();
    size_t branch = kRoot;
    if (organization_ == OPC_NS_HIERARCHIAL) {
        // The last dot splits the branch path from the leaf name: "Plant.Line1.Temp" files under
        // "Plant.Line1", and an identifier without a dot stays in the root.
        const size_t dot = item.id.rfind(u'.');
        if (dot != std::u16string::npos)
            branch = BranchFor(std::u16string_view(item.id).substr(0, dot));
    }
    // The key is copied from item.id before the next line moves the item, and `index` is taken
    // before the push, so itemIndex_ and the branch's leaves name the same slot.
    itemIndex_.emplace(item.id, index);
    items_.push_back(std::move(item));
    branches_[branch].leaves.push_back(index);
    return true;
}

size_t AddressSpace::BranchFor(std::u16string_view path) {
    size_t at = kRoot;
    ForEachName(path, [&](std::u16string_view name) {
        // A ChildKeyView looks up an existing branch without building a string; a string key is
        // built only when a branch is made.
        if (auto it = children_.find(ChildKeyView{at, name}); it != children_.end()) {
            at = it->second;
            return true;
        }
        const size_t index = branches_.size();
        // push_back may reallocate branches_, so the parent is reached again by index rather than
        // through a reference held across the push.
        branches_.push_back(Branch{std::u16string(name), at, {}, {}});
        branches_[at].branches.push_back(index);
        children_.emplace(ChildKey{at, std::u16string(name)}, index);
        at = index;
        return true;
    });
    return at;
}

std::optional<size_t> AddressSpace::Walk(size_t from, std::u16string_view path) const {
    size_t at = from;
    const bool found = ForEachName(path, [&](std::u16string_view name) {
        auto it = children_.find(ChildKeyView{at, name});
        if (it == children_.end())
            return false;
        at = it->second;
        return true;
    });
    // A single missing name anywhere along the path makes the whole walk answer nothing.
    return found ? std::optional<size_t>(at) : std::nullopt;
}

std::optional<size_t> AddressSpace::Find(std::u16string_view id) const {
    auto it = itemIndex_.find(id);
    if (it == itemIndex_.end())
        return std::nullopt;
    return it->second;
}

std::u16string_view AddressSpace::LeafName(size_t index) const {
    std::u16string_view id = items_[index].id;
    if (organization_ != OPC_NS_HIERARCHIAL)
        return id;
    const size_t dot = id.rfind(u'.');
    // A hierarchical identifier without a dot is its own leaf name.
    return dot == std::u16string_view::npos ? id : id.substr(dot + 1);
}

std::optional<size_t> AddressSpace::FindBranch(std::u16string_view path) const {
    return Walk(kRoot, path);
}

std::optional<size_t> AddressSpace::FindChildBranch(size_t parent, std::u16string_view path) const {
    // Unlike FindBranch, an empty path is refused here, so moving down without a name never stays
    // in place.
    if (path.empty())
        return std::nullopt;
    return Walk(parent, path);
}

std::u16string AddressSpace::PathOf(size_t branch) const {
    std::vector<size_t> chain;
    // The root's name is left out; for "Plant.Line1" the chain is [Line1, Plant], which the
    // reverse loop joins as "Plant.Line1".
    for (size_t at = branch; at != kRoot; at = branches_[at].parent)
        chain.push_back(at);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += u'.';
        path += branches_[*it].name;
    }
    return path;
}

}  // namespace opcsim
