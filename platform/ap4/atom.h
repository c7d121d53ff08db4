// Boxes (ISO/IEC 14496-12 4.2): the box base class, containers, boxes kept as raw payload, the
// box-type codes the library knows, and a box-header formatter for boxes written by hand.
#pragma once

#include <memory>
#include <vector>

#include "platform/ap4/byte_stream.h"
#include "platform/ap4/data_buffer.h"
#include "platform/ap4/types.h"

class AP4_ContainerAtom;

class AP4_Atom {
public:
    typedef AP4_UI32 Type;

    // A box of `size` bytes in all, its header included (8 bytes, 16 with a 64-bit size).
    AP4_Atom(Type type, AP4_UI64 size);
    // A full box: the header is followed by a version byte and 24 bits of flags, counted in size.
    AP4_Atom(Type type, AP4_UI64 size, AP4_UI08 version, AP4_UI32 flags);
    virtual ~AP4_Atom() = default;
    AP4_Atom(const AP4_Atom&) = delete;
    AP4_Atom& operator=(const AP4_Atom&) = delete;

    Type GetType() const { return m_Type; }
    bool IsFull() const { return m_IsFull; }
    AP4_UI08 GetVersion() const { return m_Version; }
    AP4_UI32 GetFlags() const { return m_Flags; }
    // Bytes the box takes when written, header included.
    virtual AP4_UI64 GetSize() const { return m_Size; }
    // 8, or 16 when the size needs 64 bits; plus 4 for a full box.
    AP4_UI32 GetHeaderSize() const;
    // The container that owns the box, or null.
    AP4_ContainerAtom* GetParent() const { return m_Parent; }

    // Writes the header and the fields; AP4_ERROR_INTERNAL when the fields did not take exactly
    // GetSize() bytes (the stream must tell its position).
    AP4_Result Write(AP4_ByteStream& stream) const;
    // Writes what follows the header (for a full box, what follows its version and flags).
    virtual AP4_Result WriteFields(AP4_ByteStream& stream) const = 0;

    // Total size of a box with `payload` bytes after its header (and version/flags for a full box).
    static AP4_UI64 SizeFor(AP4_UI64 payload, bool full);

protected:
    void SetSize(AP4_UI64 size) { m_Size = size; }
    void SetVersion(AP4_UI08 version) { m_Version = version; }

private:
    friend class AP4_ContainerAtom;
    Type m_Type;
    AP4_UI64 m_Size;
    bool m_IsFull;
    AP4_UI08 m_Version = 0;
    AP4_UI32 m_Flags = 0;
    AP4_ContainerAtom* m_Parent = nullptr;
};

// A box made of other boxes, possibly with fields of its own before them (a full box, a sample
// entry). Its size follows its children. It owns its children.
class AP4_ContainerAtom : public AP4_Atom {
public:
    explicit AP4_ContainerAtom(Type type);
    AP4_ContainerAtom(Type type, AP4_UI08 version, AP4_UI32 flags);
    ~AP4_ContainerAtom() override;

    AP4_UI64 GetSize() const override;
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

    const std::vector<AP4_Atom*>& GetChildren() const { return m_Children; }
    // Takes ownership of a box that has no parent; position -1 appends, otherwise the box is
    // inserted before the child at that index. A box refused (a position out of range) or whose
    // insertion throws is deleted; a box that already has a parent is refused and left to it.
    AP4_Result AddChild(std::unique_ptr<AP4_Atom> child, int position = -1);
    // Detaches a child and hands it to the caller; null when the box is not a child.
    std::unique_ptr<AP4_Atom> RemoveChild(AP4_Atom* child);
    // The index-th child of that type, or null.
    AP4_Atom* GetChild(Type type, AP4_Ordinal index = 0) const;
    // The box at a path of four-character types separated by "/" ("mdia/minf/stbl/stco"), or null.
    AP4_Atom* FindChild(const char* path) const;

protected:
    // Bytes of the container's own fields, between its header and its first child.
    virtual AP4_UI64 GetOwnFieldsSize() const { return 0; }
    virtual AP4_Result WriteOwnFields(AP4_ByteStream& /*stream*/) const { return AP4_SUCCESS; }

private:
    std::vector<AP4_Atom*> m_Children;
};

// A box kept as its payload bytes: boxes the library does not interpret, and fixed boxes it
// writes (a full box's version and flags are then the first four payload bytes).
class AP4_UnknownAtom : public AP4_Atom {
public:
    AP4_UnknownAtom(Type type, const AP4_UI08* payload, AP4_Size payload_size);
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_DataBuffer m_Payload;
};

// Writes into header[0..15] the header of a box of `size` bytes in all and returns its length:
// 8 (32-bit size), or 16 (size field 1, then a 64-bit size) when the size does not fit 32 bits or
// `large` asks for it. For boxes written by hand, such as an "mdat" whose size is patched later.
AP4_Size AP4_FormatAtomHeader(AP4_UI08* header, AP4_Atom::Type type, AP4_UI64 size, bool large = false);

// Box types.
constexpr AP4_Atom::Type AP4_ATOM_TYPE_FTYP = AP4_ATOM_TYPE('f', 't', 'y', 'p');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MOOV = AP4_ATOM_TYPE('m', 'o', 'o', 'v');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MVHD = AP4_ATOM_TYPE('m', 'v', 'h', 'd');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_TRAK = AP4_ATOM_TYPE('t', 'r', 'a', 'k');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_TKHD = AP4_ATOM_TYPE('t', 'k', 'h', 'd');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_EDTS = AP4_ATOM_TYPE('e', 'd', 't', 's');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MDIA = AP4_ATOM_TYPE('m', 'd', 'i', 'a');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MDHD = AP4_ATOM_TYPE('m', 'd', 'h', 'd');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_HDLR = AP4_ATOM_TYPE('h', 'd', 'l', 'r');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MINF = AP4_ATOM_TYPE('m', 'i', 'n', 'f');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_VMHD = AP4_ATOM_TYPE('v', 'm', 'h', 'd');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_SMHD = AP4_ATOM_TYPE('s', 'm', 'h', 'd');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_DINF = AP4_ATOM_TYPE('d', 'i', 'n', 'f');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_DREF = AP4_ATOM_TYPE('d', 'r', 'e', 'f');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_URL = AP4_ATOM_TYPE('u', 'r', 'l', ' ');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STBL = AP4_ATOM_TYPE('s', 't', 'b', 'l');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STSD = AP4_ATOM_TYPE('s', 't', 's', 'd');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STTS = AP4_ATOM_TYPE('s', 't', 't', 's');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_CTTS = AP4_ATOM_TYPE('c', 't', 't', 's');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STSS = AP4_ATOM_TYPE('s', 't', 's', 's');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STSC = AP4_ATOM_TYPE('s', 't', 's', 'c');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STSZ = AP4_ATOM_TYPE('s', 't', 's', 'z');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STZ2 = AP4_ATOM_TYPE('s', 't', 'z', '2');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_STCO = AP4_ATOM_TYPE('s', 't', 'c', 'o');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_CO64 = AP4_ATOM_TYPE('c', 'o', '6', '4');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_UDTA = AP4_ATOM_TYPE('u', 'd', 't', 'a');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MDAT = AP4_ATOM_TYPE('m', 'd', 'a', 't');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_FREE = AP4_ATOM_TYPE('f', 'r', 'e', 'e');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_SKIP = AP4_ATOM_TYPE('s', 'k', 'i', 'p');
// Sample entries and their configuration boxes.
constexpr AP4_Atom::Type AP4_ATOM_TYPE_AVC1 = AP4_ATOM_TYPE('a', 'v', 'c', '1');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_AVC3 = AP4_ATOM_TYPE('a', 'v', 'c', '3');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_AVCC = AP4_ATOM_TYPE('a', 'v', 'c', 'C');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MP4V = AP4_ATOM_TYPE('m', 'p', '4', 'v');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_MP4A = AP4_ATOM_TYPE('m', 'p', '4', 'a');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_ESDS = AP4_ATOM_TYPE('e', 's', 'd', 's');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_S263 = AP4_ATOM_TYPE('s', '2', '6', '3');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_SAMR = AP4_ATOM_TYPE('s', 'a', 'm', 'r');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_SAWB = AP4_ATOM_TYPE('s', 'a', 'w', 'b');

// Handler types of the "hdlr" box.
constexpr AP4_UI32 AP4_HANDLER_TYPE_SOUN = AP4_ATOM_TYPE('s', 'o', 'u', 'n');
constexpr AP4_UI32 AP4_HANDLER_TYPE_VIDE = AP4_ATOM_TYPE('v', 'i', 'd', 'e');
