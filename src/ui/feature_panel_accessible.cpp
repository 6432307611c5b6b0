/*
 * Gives the feature panel an accessibility tree of its own. A factory answers Qt's queries for
 * FeaturePanel widgets with a Grouping interface. Its children are the page indicator and the two
 * arrow buttons, only when there are two or more pages, then one link item for each row the page
 * on screen has. Drawn items are registered in Qt's cache the first time they are needed, kept per
 * slot until the panel's interface is destroyed, and read the panel's model on every query.
 * installFeaturePanelAccessible installs the factory once however often it is called.
 * notifyFeaturePanelPage tells screen readers that the description and the item texts have
 * changed.
 */
#include "ui/feature_panel_accessible.h"

#include "ui/feature_panel.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QPointer>

#include <array>
#include <vector>

namespace tarvo2 {

namespace {

// One of the panel's items that is drawn rather than a widget: the page indicator (slot 0) or a
// row of the page on screen (slots 1 to 4). It reads the panel's state whenever asked, so it
// always describes what is on screen.
class PanelItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    PanelItemAccessible(FeaturePanel* panel, int slot)
        : m_panel(panel)
        , m_slot(slot)
    {
    }

    // QPointer turns null when the panel is destroyed, so a registered item reports itself invalid
    // instead of reaching a freed widget.
    bool isValid() const override { return !m_panel.isNull(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_panel ? m_panel->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        // This is the FeaturePanelAccessible that the factory below made for the panel.
        return QAccessible::queryAccessibleInterface(m_panel.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override { }

    QString text(QAccessible::Text t) const override
    {
        if (!m_panel)
            return {};
        if (m_slot == 0)
            return t == QAccessible::Name ? m_panel->pageText() : QString();
        // Slots 1 to 4 map to rows 0 to 3. On a last page with two entries, slots 3 and 4 find no
        // entry and return empty text.
        const FeatureEntry* entry = m_panel->model().entryAtRow(m_slot - 1);
        if (!entry)
            return {};
        switch (t) {
        case QAccessible::Name: {
            QString name = QString::fromStdString(entry->title);
            // The entry's "soon" state is appended to the name so that it is heard, not only seen
            // as a badge.
            if (entry->state == "soon")
                name += QStringLiteral(", yakında");
            return name;
        }
        case QAccessible::Description:
            return QString::fromStdString(entry->description);
        case QAccessible::Help:
            return QStringLiteral("Wikide aç");
        default:
            return {};
        }
    }

    QRect rect() const override
    {
        if (!m_panel)
            return {};
        const FeaturePanelModel& model = m_panel->model();
        QRectF local;
        if (m_slot == 0) {
            const PanelRect previous = model.arrowRect(false);
            const PanelRect next = model.arrowRect(true);
            // The indicator is the band between the arrows, 16 high at y 12. With the previous
            // arrow ending at 40 and the next one starting at 276, the band is 236 wide.
            local = QRectF(previous.right(), 12, next.x - previous.right(), 16);
        } else {
            const PanelRect r = model.rowRect(m_slot - 1);
            local = QRectF(r.x, r.y, r.width, r.height);
        }
        // Accessible rects are in screen coordinates. Only the top-left corner is mapped; the size
        // is taken unchanged from panel coordinates.
        return QRect(m_panel->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
    }

    QAccessible::Role role() const override
    {
        return m_slot == 0 ? QAccessible::StaticText : QAccessible::Link;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        // A destroyed or hidden panel makes every item invisible. Such an item still keeps its
        // role and, for a row, its link state.
        if (!m_panel || !m_panel->isVisible())
            s.invisible = true;
        if (m_slot != 0)
            s.linked = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Only rows expose the press action; the indicator has no action interface.
        if (type == QAccessible::ActionInterface && m_slot != 0)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return { pressAction() }; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    void doAction(const QString& name) override
    {
        // The slot is resolved against the page on screen when the action runs, not when the item
        // was made.
        if (m_panel && name == pressAction())
            m_panel->openRow(m_slot - 1);
    }

private:
    QPointer<FeaturePanel> m_panel;
    int m_slot;
};

class FeaturePanelAccessible final : public QAccessibleWidget {
public:
    explicit FeaturePanelAccessible(FeaturePanel* panel)
        : QAccessibleWidget(panel, QAccessible::Grouping)
    {
    }

    ~FeaturePanelAccessible() override
    {
        // A zero id marks a slot that was never registered, so there is nothing to delete.
        for (QAccessible::Id id : m_items) {
            if (id)
                QAccessible::deleteAccessibleInterface(id);
        }
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Description)
            return panel()->pageText();
        return QAccessibleWidget::text(t);
    }

    // The child list is rebuilt on every call, so counts and indexes follow the current page and
    // page count.
    int childCount() const override { return int(children().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const std::vector<QAccessibleInterface*> all = children();
        return index >= 0 && index < int(all.size()) ? all[size_t(index)] : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const std::vector<QAccessibleInterface*> all = children();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] == child)
                return int(i);
        }
        return -1;
    }

    // x and y are screen coordinates, compared with each child's rect(); the first match in list
    // order wins.
    QAccessibleInterface* childAt(int x, int y) const override
    {
        for (QAccessibleInterface* child : children()) {
            if (child->rect().contains(x, y))
                return child;
        }
        return nullptr;
    }

    // The item interface of a slot, made and registered on first use; Qt's cache holds it until
    // the panel's interface goes.
    QAccessibleInterface* item(int slot) const
    {
        // The array is mutable, and the id is taken by reference so that const queries can create
        // the item lazily and store its id.
        QAccessible::Id& id = m_items[size_t(slot)];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new PanelItemAccessible(panel(), slot));
        return QAccessible::accessibleInterface(id);
    }

private:
    FeaturePanel* panel() const { return static_cast<FeaturePanel*>(widget()); }

    std::vector<QAccessibleInterface*> children() const
    {
        std::vector<QAccessibleInterface*> all;
        const FeaturePanel* p = panel();
        // With a single page the arrows are hidden and pageText is empty, so the indicator and
        // both arrows are left out.
        if (p->model().pages() >= 2) {
            all.push_back(item(0));
            all.push_back(QAccessible::queryAccessibleInterface(p->previousArrow()));
            all.push_back(QAccessible::queryAccessibleInterface(p->nextArrow()));
        }
        // Rows are filled from the top, so the loop stops at the first row without an entry.
        for (int row = 0; row < 4 && p->model().entryAtRow(row); ++row)
            all.push_back(item(row + 1));
        return all;
    }

    mutable std::array<QAccessible::Id, 5> m_items {};
};

QAccessibleInterface* featurePanelFactory(const QString& className, QObject* object)
{
    // The match is on the namespaced class name. isWidgetType guards the static_cast.
    if (className == QLatin1String("tarvo2::FeaturePanel") && object && object->isWidgetType())
        return new FeaturePanelAccessible(static_cast<FeaturePanel*>(object));
    return nullptr;
}

} // namespace

void installFeaturePanelAccessible()
{
    // The static's initializer runs once, so repeated calls never install the factory twice.
    static const bool installed = [] {
        QAccessible::installFactory(featurePanelFactory);
        return true;
    }();
    (void)installed;
}

void notifyFeaturePanelPage(FeaturePanel* panel)
{
    // With no accessibility client active, nothing listens, so the events and the creation of
    // interfaces are skipped.
    if (!QAccessible::isActive())
        return;
    // The static_cast relies on the factory having made this interface for the panel.
    auto* accessible = static_cast<FeaturePanelAccessible*>(QAccessible::queryAccessibleInterface(panel));
    if (!accessible)
        return;
    QAccessibleEvent description(panel, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
    // The items stay and read the new page. (A last page with fewer rows also has fewer
    // children; screen readers ask for the children again when they move into the panel.)
    for (int slot = 0; slot < 5; ++slot) {
        QAccessibleEvent name(accessible->item(slot), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&name);
        QAccessibleEvent description(accessible->item(slot), QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&description);
    }
}

} // namespace tarvo2
