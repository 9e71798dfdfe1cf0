"""A PostgreSQL server of the test's own, as tests/host/records/pg_server.h starts it: initdb in a
short temporary folder (as the `postgres` user when the tests run as root, since initdb refuses
root), a loopback port that takes a password, a socket in the folder that needs none."""

import os
import shutil
import socket
import subprocess
import tempfile

PASSWORD = "s3cret-Pa55"
BINDIR = os.environ.get("VXT7_PG_BINDIR", "")


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PgServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vxpg", dir="/tmp")  # short: the socket path
        self.port = _free_port()
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        password_file = os.path.join(self.dir, "pw")
        with open(password_file, "w") as file:
            file.write(PASSWORD + "\n")
        if os.geteuid() == 0:
            shutil.chown(password_file, "postgres", "postgres")
        self._run(self._bin("initdb"), "-D", self.data, "-U", "postgres", "--pwfile=" + password_file,
                  "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync")
        self.start()

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _bin(self, program):
        return os.path.join(BINDIR, program)

    def _run(self, *command):
        prefix = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        subprocess.run(prefix + list(command), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)

    def start(self):
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories={self.dir} "
                   "-c fsync=off -c max_connections=60")
        self._run(self._bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-o",
                  options, "start")

    def stop(self):
        self._run(self._bin("pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")

    def url(self, password=PASSWORD):
        return f"postgresql://postgres:{password}@127.0.0.1:{self.port}/postgres"

    def psql(self, sql, database="postgres"):
        """Runs SQL through the socket; rows as lists of strings."""
        run = subprocess.run([self._bin("psql"), "-X", "-q", "-At", "-F", "\t", "-h", self.dir, "-p", str(self.port),
                              "-U", "postgres", "-d", database, "-v", "ON_ERROR_STOP=1", "-c", sql],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        return [line.split("\t") for line in run.stdout.splitlines()]

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)
