#include "plugin/ui/tag_tree_cache.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <utility>
#include <vector>

namespace virelon {
namespace {

const QString kItemElement = QStringLiteral("item");
const QString kTextAttribute = QStringLiteral("text");

void SetError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

// What stands for `c` in an attribute value between double quotes; null when `c` stands for
// itself. Line ends and tabs are references too, which a reader would otherwise turn into blanks.
const char16_t* AttributeEntity(char16_t c) {
    switch (c) {
        case u'&':
            return u"&amp;";
        case u'<':
            return u"&lt;";
        case u'>':
            return u"&gt;";
        case u'"':
            return u"&quot;";
        case u'\t':
            return u"&#x9;";
        case u'\n':
            return u"&#xa;";
        case u'\r':
            return u"&#xd;";
        default:
            return nullptr;
    }
}

// Appends `text` to `xml` as an attribute value. False, with `xml` partly written, when `text`
// holds a character that XML 1.0 cannot carry at all: a control character other than tab, line
// feed and carriage return, an unpaired surrogate, U+FFFE or U+FFFF.
bool AppendAttributeValue(QString& xml, const QString& text) {
    const qsizetype size = text.size();
    const QChar* chars = text.constData();
    qsizetype plain = 0;  // start of the run of characters written as themselves
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = chars[i].unicode();
        if (const char16_t* entity = AttributeEntity(c)) {
            xml.append(QStringView(chars + plain, i - plain));
            xml.append(QStringView(entity));
            plain = i + 1;
        } else if (c < 0x20 || QChar::isLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        } else if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= size || !QChar::isLowSurrogate(chars[i + 1].unicode()))
                return false;
            ++i;
        }
    }
    xml.append(QStringView(chars + plain, size - plain));
    return true;
}

// The elements of the subtree below `top` (`top` included), in tree order, appended to `xml`;
// the first node whose text XML cannot carry when there is one (`xml` then partly written).
QTreeWidgetItem* AppendItems(QString& xml, QTreeWidgetItem* top) {
    static const QString kOpen = QStringLiteral("<item text=\"");
    static const QString kClose = QStringLiteral("</item>");
    // Each open element with the index of its next child to write.
    std::vector<std::pair<QTreeWidgetItem*, int>> open;
    auto start = [&](QTreeWidgetItem* item) {
        xml.append(kOpen);
        if (!AppendAttributeValue(xml, item->text(0)))
            return false;
        if (item->childCount() == 0) {
            xml.append(u"\"/>");
        } else {
            xml.append(u"\">");
            open.emplace_back(item, 0);
        }
        return true;
    };
    if (!start(top))
        return top;
    while (!open.empty()) {
        auto& [item, next] = open.back();
        if (next == item->childCount()) {
            xml.append(kClose);
            open.pop_back();
            continue;
        }
        QTreeWidgetItem* child = item->child(next++);
        if (!start(child))
            return child;
    }
    return nullptr;
}

}  // namespace

void WriteTagNode(QTreeWidgetItem* node, QDomElement& parent) {
    if (!node)
        return;
    QDomDocument document = parent.ownerDocument();
    std::vector<std::pair<QTreeWidgetItem*, QDomElement>> stack;
    stack.emplace_back(node, parent);
    while (!stack.empty()) {
        auto [item, under] = std::move(stack.back());
        stack.pop_back();
        QDomElement element = document.createElement(kItemElement);
        element.setAttribute(kTextAttribute, item->text(0));
        under.appendChild(element);
        // Pushed last child first, so that the first child is written first.
        for (int k = item->childCount() - 1; k >= 0; --k)
            stack.emplace_back(item->child(k), element);
    }
}

QTreeWidgetItem* ReadTagNode(const QDomNode& node, QTreeWidgetItem* parent) {
    if (node.isNull() || !node.isElement())
        return nullptr;
    QTreeWidgetItem* top = nullptr;
    std::vector<std::pair<QDomElement, QTreeWidgetItem*>> stack;
    stack.emplace_back(node.toElement(), parent);
    while (!stack.empty()) {
        auto [element, under] = std::move(stack.back());
        stack.pop_back();
        auto* item = new QTreeWidgetItem;
        item->setText(0, element.attribute(kTextAttribute));
        if (under)
            under->addChild(item);
        if (!top)
            top = item;
        for (QDomElement child = element.lastChildElement(); !child.isNull();
             child = child.previousSiblingElement())
            stack.emplace_back(child, item);
    }
    return top;
}

bool SaveTagTree(QTreeWidget* TreeView, const QString& FileName, QDomDocument& XMLDocument,
                 QString* error) {
    // Written straight from the tree, as the document would be written with no whitespace at
    // all between the elements: a document of the whole tree first takes several times as long.
    XMLDocument = QDomDocument();
    QString xml;
    xml.reserve(4096);
    xml.append(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><OPCItems app=\"KORVA\">");
    for (int k = 0; k < TreeView->topLevelItemCount(); ++k) {
        if (QTreeWidgetItem* bad = AppendItems(xml, TreeView->topLevelItem(k))) {
            SetError(error, QStringLiteral("the node \"%1\" holds a character that XML cannot "
                                           "carry")
                                .arg(bad->text(0)));
            return false;
        }
    }
    xml.append(u"</OPCItems>");
    const QByteArray bytes = xml.toUtf8();
    xml = QString();

    // Written beside the old file and renamed over it: a reader in another process sees either
    // file whole.
    QSaveFile file(FileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        SetError(error, QStringLiteral("%1: %2").arg(FileName, file.errorString()));
        return false;
    }
    return true;
}

bool LoadTagTree(QTreeWidget* TreeView, const QString& FileName, QDomDocument& XMLDocument,
                 QString* error) {
    TreeView->clear();

    // A directory or a pipe in the file's place is not read (a pipe could block for ever).
    const QFileInfo info(FileName);
    if (!info.isFile()) {
        SetError(error, QStringLiteral("%1: no such file").arg(FileName));
        return false;
    }
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly)) {
        SetError(error, QStringLiteral("%1: %2").arg(FileName, file.errorString()));
        return false;
    }
    XMLDocument = QDomDocument();
    QString message;
    int line = 0, column = 0;
    if (!XMLDocument.setContent(&file, &message, &line, &column)) {
        XMLDocument = QDomDocument();
        SetError(error,
                 QStringLiteral("%1:%2:%3: %4").arg(FileName).arg(line).arg(column).arg(message));
        return false;
    }

    // The nodes are made apart from the view and handed to it in one step: much faster than
    // adding them one by one to a visible tree. New nodes are collapsed.
    QList<QTreeWidgetItem*> topLevel;
    const QDomElement root = XMLDocument.documentElement();
    for (QDomNode child = root.firstChild(); !child.isNull(); child = child.nextSibling())
        if (QTreeWidgetItem* item = ReadTagNode(child, nullptr))
            topLevel.append(item);
    XMLDocument = QDomDocument();
    TreeView->addTopLevelItems(topLevel);
    return true;
}

}  // namespace virelon
