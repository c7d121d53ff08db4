/*
 * Sizes, writes and links MP4 boxes. Writing runs down the tree: Write puts out the header,
 * WriteFields adds the body, and a container's WriteFields calls Write on its children in order.
 * The header comes first and holds the total size, so GetSize must know in advance exactly what
 * WriteFields will produce; Write compares the two afterwards. Containers own their children
 * through raw pointers, and a child's parent pointer records that ownership.
 */
#include "platform/ap4/atom.h"

#include <algorithm>
#include <cstring>

#include "platform/ap4/payload_reader.h"

namespace {

constexpr AP4_UI64 max_32bit_size = 0xFFFFFFFFu;

}  // namespace

AP4_Atom::AP4_Atom(Type type, AP4_UI64 size) : m_Type(type), m_Size(size), m_IsFull(false) {}

// Flags are cut to 24 bits, the width they have in the file, so GetFlags returns what Write
// stores.
AP4_Atom::AP4_Atom(Type type, AP4_UI64 size, AP4_UI08 version, AP4_UI32 flags)
    : m_Type(type), m_Size(size), m_IsFull(true), m_Version(version), m_Flags(flags & 0xFFFFFFu) {}

AP4_UI32 AP4_Atom::GetHeaderSize() const { return (GetSize() > max_32bit_size ? 16u : 8u) + (m_IsFull ? 4u : 0u); }

// The 8 additional bytes of a 64-bit size count in the total themselves. A plain payload of 100
// gives 108; one of 0xFFFFFFF8 gives 0x100000000, which no longer fits, and so 0x100000008.
AP4_UI64 AP4_Atom::SizeFor(AP4_UI64 payload, bool full) {
    const AP4_UI64 total = 8 + (full ? 4 : 0) + payload;
    return total > max_32bit_size ? total + 8 : total;
}

AP4_Result AP4_Atom::Write(AP4_ByteStream& stream) const {
    AP4_Position start = 0;
    const bool can_tell = AP4_SUCCEEDED(stream.Tell(start));
    const AP4_UI64 size = GetSize();
    AP4_UI08 header[16];
    const AP4_Size header_size = AP4_FormatAtomHeader(header, m_Type, size);
    AP4_Result result = stream.Write(header, header_size);
    if (AP4_SUCCEEDED(result) && m_IsFull) {
        result = stream.WriteUI08(m_Version);
        if (AP4_SUCCEEDED(result)) {
            result = stream.WriteUI24(m_Flags);
        }
    }
    if (AP4_SUCCEEDED(result)) {
        result = WriteFields(stream);
    }
    if (AP4_FAILED(result)) {
        return result;
    }
    AP4_Position end = 0;
    // A mismatch means GetSize and WriteFields disagree. The bytes are already in the stream by
    // then. A stream that cannot tell its position skips the check.
    if (can_tell && AP4_SUCCEEDED(stream.Tell(end)) && end - start != size) {
        return AP4_ERROR_INTERNAL;
    }
    return AP4_SUCCESS;
}

AP4_Size AP4_FormatAtomHeader(AP4_UI08* header, AP4_Atom::Type type, AP4_UI64 size, bool large) {
    const bool wide = large || size > max_32bit_size;
    AP4_WriteBigEndian(header, wide ? 1u : size, 4);
    AP4_WriteBigEndian(header + 4, type, 4);
    if (!wide) {
        return 8;
    }
    AP4_WriteBigEndian(header + 8, size, 8);
    return 16;
}

// ---- container

AP4_ContainerAtom::AP4_ContainerAtom(Type type) : AP4_Atom(type, 8) {}

// The 12 is only a starting value for the base class; GetSize below adds up the children instead
// of reading it.
AP4_ContainerAtom::AP4_ContainerAtom(Type type, AP4_UI08 version, AP4_UI32 flags) : AP4_Atom(type, 12, version, flags) {}

AP4_ContainerAtom::~AP4_ContainerAtom() {
    for (AP4_Atom* child : m_Children) {
        delete child;
    }
}

// Added up afresh through the whole subtree on each call, so a change deep down shows in every
// enclosing box without any notice to the parents.
AP4_UI64 AP4_ContainerAtom::GetSize() const {
    AP4_UI64 payload = GetOwnFieldsSize();
    for (const AP4_Atom* child : m_Children) {
        payload += child->GetSize();
    }
    return SizeFor(payload, IsFull());
}

AP4_Result AP4_ContainerAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = WriteOwnFields(stream);
    for (const AP4_Atom* child : m_Children) {
        if (AP4_FAILED(result)) {
            break;
        }
        result = child->Write(stream);
    }
    return result;
}

AP4_Result AP4_ContainerAtom::AddChild(std::unique_ptr<AP4_Atom> child, int position) {
    if (child == nullptr) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (child.get() == this || child->m_Parent != nullptr) {
        // Letting the pointer go out of scope would delete a box that its parent will delete
        // again.
        child.release();  // owned by its parent (or by whoever holds this box)
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    if (position < -1 || position > static_cast<int>(m_Children.size())) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // The box goes into the vector before release. If the vector throws while growing, the
    // unique_ptr still owns the box and frees it.
    if (position == -1) {
        m_Children.push_back(child.get());
    } else {
        m_Children.insert(m_Children.begin() + position, child.get());
    }
    child.release()->m_Parent = this;
    return AP4_SUCCESS;
}

std::unique_ptr<AP4_Atom> AP4_ContainerAtom::RemoveChild(AP4_Atom* child) {
    // Searches by address and reads nothing from child until it is found, so null or a box from
    // elsewhere just yields null.
    const auto it = std::find(m_Children.begin(), m_Children.end(), child);
    if (it == m_Children.end()) {
        return nullptr;
    }
    m_Children.erase(it);
    child->m_Parent = nullptr;
    return std::unique_ptr<AP4_Atom>(child);
}

// The index counts only children of the given type: index 1 of "trak" is the second track,
// whatever boxes lie between.
AP4_Atom* AP4_ContainerAtom::GetChild(Type type, AP4_Ordinal index) const {
    for (AP4_Atom* child : m_Children) {
        if (child->GetType() == type) {
            if (index == 0) {
                return child;
            }
            --index;
        }
    }
    return nullptr;
}

AP4_Atom* AP4_ContainerAtom::FindChild(const char* path) const {
    if (path == nullptr) {
        return nullptr;
    }
    const AP4_ContainerAtom* container = this;
    AP4_Atom* found = nullptr;
    const char* at = path;
    while (true) {
        const char* end = std::strchr(at, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        // Each part of the path must be exactly 4 characters, so an empty path or a trailing "/"
        // gives null. The container is null when the previous part named a box that cannot hold
        // children.
        if (length != 4 || container == nullptr) {
            return nullptr;
        }
        // Takes the first child of that type at each level and does not go back to try a later
        // sibling.
        found = container->GetChild(AP4_ATOM_TYPE(at[0], at[1], at[2], at[3]));
        if (found == nullptr || end == nullptr) {
            return found;
        }
        container = dynamic_cast<const AP4_ContainerAtom*>(found);
        at = end + 1;
    }
}

// ---- raw payload

AP4_UnknownAtom::AP4_UnknownAtom(Type type, const AP4_UI08* payload, AP4_Size payload_size)
    : AP4_Atom(type, SizeFor(payload != nullptr ? payload_size : 0, false)), m_Payload(payload, payload_size) {}

AP4_Result AP4_UnknownAtom::WriteFields(AP4_ByteStream& stream) const {
    return stream.Write(m_Payload.GetData(), m_Payload.GetDataSize());
}
