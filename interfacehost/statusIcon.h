#pragma once
// The status icon: a StatusNotifierItem exported on the session bus, with
// its tip and its icon, registered with the desktop's watcher whenever one
// is there. Activating it calls `activate`. Without a session bus or a
// watcher there is no icon; nothing else changes.
#include <gio/gio.h>

#include <functional>
#include <string>

namespace vel {

class statusIcon {
public:
    explicit statusIcon(std::function<void()> activate);
    ~statusIcon();
    statusIcon(const statusIcon&) = delete;
    statusIcon& operator=(const statusIcon&) = delete;

    void start();
    // The tip keeps within 127 characters.
    void set(bool protecting, const std::string& tip);

    const std::string& busName() const { return busName_; }

private:
    static void busAcquired(GDBusConnection* connection, const gchar* name, gpointer self);
    static void nameAcquired(GDBusConnection* connection, const gchar* name, gpointer self);
    static void watcherAppeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer self);
    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer self);
    void registerWithWatcher();
    void emit(const char* signal, GVariant* parameters = nullptr);
    GVariant* pixmap() const;

    std::function<void()> activate_;
    std::string busName_;
    bool protecting_ = true;
    std::string tip_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint ownerId_ = 0;
    guint watchId_ = 0;
    guint objectId_ = 0;
};

}  // namespace vel
