/*
 * Exports a StatusNotifierItem on the session bus, and the work is driven by GDBus callbacks on
 * the main loop. start parses the introspection and asks to own a per-process bus name.
 * busAcquired registers the item object, and nameAcquired starts watching for the watcher, so that
 * registerWithWatcher runs each time one appears. Properties are built afresh on every read; set
 * changes the icon and tip state and emits NewIcon or NewToolTip only on a change, prompting hosts
 * to read again. connection_ stays null until the bus is acquired, so emit and registerWithWatcher
 * do nothing before then.
 */
#include "interfacehost/statusIcon.h"

#include <unistd.h>

#include "interfacehost/iconArt.h"

namespace vel {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kTitle[] = "Velmora Tamberly";
// Counted in characters, not bytes.
constexpr size_t kTipMaxLength = 127;

// Only the first and sole interface of this node is registered.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A cut inside a UTF-8 sequence would leave an invalid string on the bus.
std::string cutUtf8(const std::string& text, size_t maxCharacters) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are skipped, so only the lead bytes are counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The text is cut just before the lead byte of character maxCharacters+1. With a limit of
        // 2, "aéb" (61 C3 A9 62) becomes "aé" (three bytes).
        if (characters++ == maxCharacters) return text.substr(0, i);
    }
    return text;
}

}  // namespace

statusIcon::statusIcon(std::function<void()> activate) : activate_(std::move(activate)) {
    // The process id keeps two instances in one session from asking for the same name.
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

statusIcon::~statusIcon() {
    // Undone in the reverse order of setup: the object first, then the watch, the name, the node
    // and the connection reference.
    if (connection_ && objectId_) g_dbus_connection_unregister_object(connection_, objectId_);
    if (watchId_) g_bus_unwatch_name(watchId_);
    if (ownerId_) g_bus_unown_name(ownerId_);
    if (node_) g_dbus_node_info_unref(node_);
    if (connection_) g_object_unref(connection_);
}

void statusIcon::start() {
    // node_ must exist before busAcquired runs, because that callback registers its first
    // interface.
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    ownerId_ = g_bus_own_name(G_BUS_TYPE_SESSION, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, busAcquired,
                              nameAcquired, nullptr, this, nullptr);
}

void statusIcon::busAcquired(GDBusConnection* connection, const gchar*, gpointer self) {
    auto* icon = static_cast<statusIcon*>(self);
    // The reference is held until the destructor.
    icon->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    // There is no set_property entry, so every property stays read-only, as the introspection
    // declares.
    static const GDBusInterfaceVTable vtable = {methodCall, getProperty, nullptr, {}};
    icon->objectId_ = g_dbus_connection_register_object(connection, kItemPath, icon->node_->interfaces[0], &vtable,
                                                        icon, nullptr, nullptr);
}

void statusIcon::nameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* icon = static_cast<statusIcon*>(self);
    // A watcher that starts later (or again) learns of the item then.
    icon->watchId_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, watcherAppeared,
                                      nullptr, icon, nullptr);
}

void statusIcon::watcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<statusIcon*>(self)->registerWithWatcher();
}

void statusIcon::registerWithWatcher() {
    if (!connection_) return;
    // The result is not awaited, and no reply is handled.
    g_dbus_connection_call(connection_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void statusIcon::methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer self) {
    auto* icon = static_cast<statusIcon*>(self);
    const std::string name = method;
    // Every method, ContextMenu and Scroll included, gets an empty reply first; only the two
    // activations go on to call activate_.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if ((name == "Activate" || name == "SecondaryActivate") && icon->activate_) icon->activate_();
}

GVariant* statusIcon::pixmap() const {
    // The image is drawn afresh on every IconPixmap read, using the current protecting_ state.
    const iconImage image = drawIcon(protecting_ ? iconKind::statusProtecting : iconKind::statusWarning);
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    // Each 0xAARRGGBB pixel is split most significant byte first, so 0x11223344 gives 11 22 33 44.
    for (uint32_t pixel : image.pixels)
        for (int shift = 24; shift >= 0; shift -= 8)  // ARGB in network order
            g_variant_builder_add(&bytes, "y", static_cast<guchar>(pixel >> shift));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // A single entry, with width and height both image.size.
    g_variant_builder_add(&list, "(iiay)", image.size, image.size, &bytes);
    return g_variant_builder_end(&list);
}

GVariant* statusIcon::getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError**, gpointer self) {
    auto* icon = static_cast<statusIcon*>(self);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("velci");
    if (name == "Title") return g_variant_new_string(kTitle);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string("");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "IconPixmap") return icon->pixmap();
    if (name == "ToolTip") {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
        // The tooltip has an empty icon name, no pixmaps, the title and the current tip.
        return g_variant_new("(sa(iiay)ss)", "", &none, kTitle, icon->tip_.c_str());
    }
    return nullptr;
}

void statusIcon::emit(const char* signal, GVariant* parameters) {
    if (!connection_) return;
    // A null destination broadcasts the signal to every listener.
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
}

void statusIcon::set(bool protecting, const std::string& tip) {
    // The tip is cut before the comparison, so a change beyond the 127th character emits nothing.
    const std::string cut = cutUtf8(tip, kTipMaxLength);
    if (protecting != protecting_) {
        protecting_ = protecting;
        emit("NewIcon");
    }
    if (cut != tip_) {
        tip_ = cut;
        emit("NewToolTip");
    }
}

}  // namespace vel
