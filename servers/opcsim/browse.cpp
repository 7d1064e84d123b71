/*
 * Implements browsing over an AddressSpace, where a browse position is a branch index.
 * ChangeBrowsePosition moves the position, BrowseNames lists the child branches, the items or
 * every item below it, and FullItemId joins a name at it into a fully qualified identifier. A flat
 * space has only the root, so the only move it allows is to the root. Items are filtered by data
 * type and access rights in ItemPasses and by name through MatchesFilter.
 */
#include "servers/opcsim/browse.h"

#include "servers/opcsim/item_id.h"

namespace opcsim {
namespace {

bool ItemPasses(const ItemDef& item, VARTYPE dataType, DWORD accessRights) {
    // VT_EMPTY asks for no type, so every type passes.
    if (dataType != VT_EMPTY && item.type != dataType)
        return false;
    // Every requested right must be held: an item with only OPC_READABLE fails a request for read
    // and write, and a request of 0 passes every item.
    return (item.access & accessRights) == accessRights;
}

std::u16string Join(std::u16string_view path, std::u16string_view name) {
    std::u16string id(path);
    // The root's path is "", so a name there is joined without a leading dot.
    if (!id.empty())
        id += u'.';
    id += name;
    return id;
}

}  // namespace

HRESULT ChangeBrowsePosition(const AddressSpace& space, size_t& position,
                             OPCBROWSEDIRECTION direction, std::u16string_view name) {
    if (space.Organization() == OPC_NS_FLAT) {
        // In a flat space the only move is to the root with an empty name; up and down always
        // fail.
        if (direction == OPC_BROWSE_TO && name.empty()) {
            position = AddressSpace::kRoot;
            return S_OK;
        }
        return E_FAIL;
    }
    switch (direction) {
        case OPC_BROWSE_UP:
            // The root has no parent, so moving up from it fails and leaves the position
            // unchanged.
            if (position == AddressSpace::kRoot)
                return E_FAIL;
            position = space.BranchAt(position).parent;
            return S_OK;
        case OPC_BROWSE_DOWN: {
            if (name.empty())
                return E_INVALIDARG;
            // The name may span several levels, as in "A.B", which descends two branches at once.
            std::optional<size_t> child = space.FindChildBranch(position, name);
            if (!child)
                return E_INVALIDARG;
            position = *child;
            return S_OK;
        }
        case OPC_BROWSE_TO: {
            // The name is an absolute path here, and "" moves to the root.
            std::optional<size_t> branch = space.FindBranch(name);
            if (!branch)
                return E_INVALIDARG;
            position = *branch;
            return S_OK;
        }
    }
    // Direction values outside the three handled ones end here.
    return E_INVALIDARG;
}

HRESULT BrowseNames(const AddressSpace& space, size_t position, OPCBROWSETYPE type,
                    std::u16string_view filter, VARTYPE dataType, DWORD accessRights,
                    std::vector<std::u16string>& names) {
    names.clear();
    const AddressSpace::Branch& here = space.BranchAt(position);
    switch (type) {
        case OPC_BRANCH:
            for (size_t b : here.branches) {
                const std::u16string& name = space.BranchAt(b).name;
                if (MatchesFilter(name, filter))
                    names.push_back(name);
            }
            break;
        case OPC_LEAF:
            for (size_t i : here.leaves) {
                const std::u16string_view name = space.LeafName(i);
                if (ItemPasses(space.Item(i), dataType, accessRights) &&
                    MatchesFilter(name, filter))
                    names.emplace_back(name);
            }
            break;
        case OPC_FLAT: {
            // Everything below a branch is what starts with its path and a dot.
            const std::u16string path = space.PathOf(position);
            // The trailing dot keeps "Plant.Line1" from matching "Plant.Line10.X"; at the root the
            // prefix is empty and every item is a candidate.
            const std::u16string prefix = path.empty() ? std::u16string() : path + u'.';
            for (const ItemDef& item : space.Items()) {
                if (!prefix.empty() &&
                    std::u16string_view(item.id).substr(0, prefix.size()) != prefix)
                    continue;
                if (ItemPasses(item, dataType, accessRights) && MatchesFilter(item.id, filter))
                    names.push_back(item.id);
            }
            break;
        }
        default:
            return E_INVALIDARG;
    }
    // An empty list is still a success, reported as S_FALSE rather than S_OK.
    return names.empty() ? S_FALSE : S_OK;
}

HRESULT FullItemId(const AddressSpace& space, size_t position, std::u16string_view name,
                   std::u16string& id) {
    const std::u16string path = space.PathOf(position);
    // An empty name answers the position's own path, which is "" at the root.
    if (name.empty()) {
        id = path;
        return S_OK;
    }
    std::u16string candidate = Join(path, name);
    // The joined name must exist as an item or a branch: "Plant" and "Line1" give "Plant.Line1"
    // only if one of them is in the space.
    if (space.Find(candidate) || space.FindBranch(candidate)) {
        id = std::move(candidate);
        return S_OK;
    }
    return E_INVALIDARG;
}

}  // namespace opcsim
