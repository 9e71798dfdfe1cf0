/* Preloaded into vxt7-flash by the tests: libserialport lists one USB port, the one named by
 * VXT7_FAKE_USB_PORT, with the serial and product strings of VXT7_FAKE_USB_SERIAL and
 * VXT7_FAKE_USB_PRODUCT (any bytes, as a device may send). A pty has no USB identity else. */
#include <libserialport.h>
#include <stdlib.h>

struct sp_port {
    int unused;
};

static struct sp_port fake_port;

enum sp_return sp_list_ports(struct sp_port*** list) {
    *list = calloc(2, sizeof **list);
    if (*list == NULL) {
        return SP_ERR_MEM;
    }
    (*list)[0] = &fake_port;
    return SP_OK;
}

void sp_free_port_list(struct sp_port** list) {
    free(list);
}

char* sp_get_port_name(const struct sp_port* port) {
    (void)port;
    return getenv("VXT7_FAKE_USB_PORT");
}

enum sp_transport sp_get_port_transport(const struct sp_port* port) {
    (void)port;
    return SP_TRANSPORT_USB;
}

enum sp_return sp_get_port_usb_vid_pid(const struct sp_port* port, int* vid, int* pid) {
    (void)port;
    *vid = 0x1209;
    *pid = 0x7a01;
    return SP_OK;
}

char* sp_get_port_usb_serial(const struct sp_port* port) {
    (void)port;
    return getenv("VXT7_FAKE_USB_SERIAL");
}

char* sp_get_port_usb_product(const struct sp_port* port) {
    (void)port;
    return getenv("VXT7_FAKE_USB_PRODUCT");
}
