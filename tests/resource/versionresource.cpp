/*
 * Walks a compiled resource file header by header until it meets a version resource, then decodes
 * that block as a tree of nested nodes. All reads go through one Reader, whose ok flag stays false
 * after the first failed read, so callers can do several reads and check once. Each node must fit
 * inside its parent, and readNode() works out where its value and children lie before
 * forEachChild() hands it to a visitor. The result is marked valid only after the whole tree has
 * been walked.
 */
#include "versionresource.h"

#include <QtEndian>

namespace VersionResource {

namespace {

constexpr quint16 rtVersion = 16;
constexpr quint32 fixedFileInfoSignature = 0xfeef04bd;
// Thirteen 32-bit fields, 52 bytes; a root whose value has another length is rejected.
constexpr int fixedFileInfoSize = 13 * 4;

qsizetype alignedTo4(qsizetype offset)
{
    // Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
    return (offset + 3) & ~qsizetype(3);
}

// Little-endian reads within [0, size): false once any read went past the end.
class Reader
{
public:
    // Only a reference is kept, so the byte array must outlive the reader.
    explicit Reader(const QByteArray &data)
        : bytes(data)
    { }

    quint16 word(qsizetype at)
    {
        // A failed read returns 0, which is also a legal value, so only ok tells the two apart.
        if (at < 0 || at + 2 > bytes.size()) {
            ok = false;
            return 0;
        }
        return qFromLittleEndian<quint16>(bytes.constData() + at);
    }
    // The low word comes first: 0x0409 followed by 0x04B0 gives 0x04B00409.
    quint32 dword(qsizetype at) { return word(at) | quint32(word(at + 2)) << 16; }

    // A NUL-terminated UTF-16 string at `at`; `end` is set to the offset after its NUL.
    QString string(qsizetype at, qsizetype limit, qsizetype *end)
    {
        QString text;
        for (qsizetype offset = at; offset + 2 <= limit; offset += 2) {
            const quint16 unit = word(offset);
            if (!ok)
                break;
            if (unit == 0) {
                *end = offset + 2;
                return text;
            }
            text.append(QChar(unit));
        }
        // The limit came before any NUL: the text so far is returned, but `end` is left unset.
        ok = false;
        return text;
    }

    const QByteArray &bytes;
    bool ok = true;
};

// One node of the VS_VERSIONINFO tree: wLength, wValueLength, wType, szKey, the value and the
// children, each part aligned to 4 bytes from the start of the block.
struct Node
{
    qsizetype start = 0;
    qsizetype end = 0; // start + wLength
    quint16 valueLength = 0;
    quint16 type = 0; // 1: text, the value length in UTF-16 units; 0: binary, in bytes
    QString key;
    qsizetype value = 0;
    qsizetype children = 0;
};

bool readNode(Reader &reader, qsizetype start, qsizetype limit, Node *node)
{
    const quint16 length = reader.word(start);
    node->start = start;
    node->end = start + length;
    node->valueLength = reader.word(start + 2);
    node->type = reader.word(start + 4);
    // Six bytes are the three words just read. A nonzero length also makes each child end after it
    // starts, so the walk over siblings moves forward.
    if (!reader.ok || length < 6 || node->end > limit)
        return false;
    qsizetype afterKey = 0;
    node->key = reader.string(start + 6, node->end, &afterKey);
    if (!reader.ok)
        return false;
    node->value = alignedTo4(afterKey);
    // A text value of 14 units takes 28 bytes, a binary value of 14 takes 14.
    const qsizetype valueBytes = node->type == 1 ? 2 * node->valueLength : node->valueLength;
    // The length of a node without children may leave out the padding after its value: a value
    // ending at 78 would put the children at 80, past an end of 78. The clamp makes that an empty
    // list of children.
    node->children = qMin(alignedTo4(node->value + valueBytes), node->end);
    return node->value + valueBytes <= node->end;
}

// The children of a node, in order; false when one of them is malformed.
template<typename Visit>
bool forEachChild(Reader &reader, const Node &parent, Visit visit)
{
    for (qsizetype at = parent.children; at < parent.end;) {
        Node child;
        if (!readNode(reader, at, parent.end, &child) || !visit(child))
            return false;
        // A child's length doesn't count the padding before its next sibling.
        at = alignedTo4(child.end);
    }
    return true;
}

QString textValue(Reader &reader, const Node &node)
{
    QString text;
    for (qsizetype i = 0; i < node.valueLength; ++i)
        text.append(QChar(reader.word(node.value + 2 * i)));
    // The value length may count the terminating NUL, which would otherwise make the text differ
    // from the plain string.
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}

// A resource's name or type: an ordinal (0xffff, id) or a string; `end` after it.
bool readIdentifier(Reader &reader, qsizetype at, qsizetype limit, int *ordinal, qsizetype *end)
{
    // 0xffff marks an ordinal in the next word, four bytes in all. A string gets -1, which can't
    // match a type number, and is read only to find where it ends.
    if (reader.word(at) == 0xffff) {
        *ordinal = reader.word(at + 2);
        *end = at + 4;
    } else {
        *ordinal = -1;
        reader.string(at, limit, end);
    }
    return reader.ok;
}

VersionInfo readVersionInfo(Reader &reader, qsizetype start, qsizetype limit)
{
    VersionInfo info;
    Node root;
    if (!readNode(reader, start, limit, &root) || root.key != QLatin1String("VS_VERSION_INFO")
        || root.type != 0 || root.valueLength != fixedFileInfoSize)
        return info;
    if (reader.dword(root.value) != fixedFileInfoSignature)
        return info;
    const quint32 fileMs = reader.dword(root.value + 8);
    const quint32 fileLs = reader.dword(root.value + 12);
    const quint32 productMs = reader.dword(root.value + 16);
    const quint32 productLs = reader.dword(root.value + 20);
    for (int i = 0; i < 2; ++i) {
        info.fileVersion[i] = quint16(fileMs >> (16 * (1 - i)));
        info.fileVersion[2 + i] = quint16(fileLs >> (16 * (1 - i)));
        info.productVersion[i] = quint16(productMs >> (16 * (1 - i)));
        info.productVersion[2 + i] = quint16(productLs >> (16 * (1 - i)));
    }
    info.fileOs = reader.dword(root.value + 32);
    info.fileType = reader.dword(root.value + 36);

    const bool wellFormed = forEachChild(reader, root, [&](const Node &block) {
        if (block.key == QLatin1String("StringFileInfo")) {
            return forEachChild(reader, block, [&](const Node &table) {
                // Later tables are passed over, but returning true keeps the walk going, so they
                // are still checked for form.
                if (!info.stringTable.isEmpty())
                    return true;
                info.stringTable = table.key;
                return forEachChild(reader, table, [&](const Node &entry) {
                    info.strings.insert(entry.key, textValue(reader, entry));
                    return reader.ok;
                });
            });
        }
        if (block.key == QLatin1String("VarFileInfo")) {
            return forEachChild(reader, block, [&](const Node &variable) {
                // The translation is read as one dword, so a shorter value is ignored and the
                // field stays 0.
                if (variable.key == QLatin1String("Translation") && variable.valueLength >= 4)
                    info.translation = reader.dword(variable.value);
                return reader.ok;
            });
        }
        // Blocks with other keys are skipped and don't make the resource invalid.
        return true;
    });
    // Fields filled before a failure stay in the result, so callers must look at valid first.
    info.valid = wellFormed && reader.ok;
    return info;
}

} // namespace

VersionInfo read(const QByteArray &resourceFile)
{
    Reader reader(resourceFile);
    // Each resource: DataSize, HeaderSize, type, name, DWORD-aligned, then DataVersion,
    // MemoryFlags, LanguageId, Version, Characteristics, and the data, DWORD-aligned.
    for (qsizetype at = 0; at + 8 <= resourceFile.size();) {
        const quint32 dataSize = reader.dword(at);
        const quint32 headerSize = reader.dword(at + 4);
        // The two sizes take 8 bytes, and the type and name at least 4 each. The minimum also
        // makes each step move forward, even for a resource without data.
        if (!reader.ok || headerSize < 16)
            return {};
        const qsizetype data = at + qsizetype(headerSize);
        const qsizetype next = alignedTo4(data + qsizetype(dataSize));
        if (data + qsizetype(dataSize) > resourceFile.size())
            return {};
        int type = 0;
        int name = 0;
        qsizetype afterType = 0;
        qsizetype afterName = 0;
        if (!readIdentifier(reader, at + 8, data, &type, &afterType)
            || !readIdentifier(reader, afterType, data, &name, &afterName))
            return {};
        // The first version resource decides the result, even when it turns out to be malformed.
        if (type == rtVersion)
            return readVersionInfo(reader, data, data + qsizetype(dataSize));
        // An empty first resource with a 32-byte header moves this from 0 to 32.
        at = next;
    }
    return {};
}

} // namespace VersionResource
