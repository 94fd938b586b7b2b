# FreeRADIUS in front of the service: the debug suite runs examples/freeradius/ in Debian's
# FreeRADIUS and talks to it with radclient (tests/real/, label "real").
REAL_GROUPS += freeradius
