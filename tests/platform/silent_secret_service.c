/* A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus,
 * answers the bus's own Peer.Ping (so a probe finds it) and drops every other call it is
 * sent, as a service whose unlock prompt nobody answers would leave the caller waiting.
 * Prints "ready" once the name is its own. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static GDBusMessage* drop_calls(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  (void)bus;
  (void)data;
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* iface = g_dbus_message_get_interface(message);
  if (iface != NULL && strcmp(iface, "org.freedesktop.DBus.Peer") == 0) return message;
  g_object_unref(message);
  return NULL;
}

static void acquired(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)name;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

int main(void) {
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "silent_secret_service: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, NULL, NULL);
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, NULL, NULL,
                               NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
