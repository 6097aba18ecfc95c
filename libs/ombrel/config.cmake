# Sources and tests of the plugin configuration file and reload.
