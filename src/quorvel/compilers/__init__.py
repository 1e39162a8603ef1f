"""Model transformation: the transform manager and the replacement class map.

``custom_transform`` (platform) holds the transform manager and
``transform_model``; the compiled ``hookup`` hands the manager its class map
when it is imported.
"""
