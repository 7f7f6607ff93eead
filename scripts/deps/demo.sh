# The demo (`make run`) and its test: an X server and a session bus for the panel without a
# display, the sqlite3 tool that reads the agent's database, openssl for the browser's pin.
debian_packages=(xvfb dbus sqlite3 openssl)
