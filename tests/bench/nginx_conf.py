"""The nginx the HTTP benchmarks compare with: one worker serving one file at one path,
with the content type the service sends."""

import os


def write_list_api_conf(folder, body_file, port=8080, path="/list-api"):
    """Writes FOLDER/nginx.conf serving BODY_FILE at PATH on 127.0.0.1:PORT; returns its path.
    nginx keeps its pid and error log in FOLDER."""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{port};
    location = {path} {{ default_type "text/plain; charset=utf-8"; alias {body_file}; }}
  }}
}}
""")
    return conf
