// A load client for the benchmarks, on Go's x/crypto/ssh (Debian's
// golang-golang-x-crypto-dev, built without any download). It costs far less
// CPU per login than the OpenSSH client, so the server is the limit of a
// many-client figure, and it reads the server's CPU from the server process's
// own counters (/proc/PID/stat: user + system time of every thread, ended
// ones included).
//
//	loadclient -addr HOST:PORT -key FILE -pid PID MODE [flags]
//
// Modes (one line of figures on standard output each):
//
//	logins  -clients C -per N -cmd CMD   C clients at once, N logins each, one exec per login:
//	                                     "rate=LOGINS/S fails=F cpu_ms=SERVER-CPU-PER-LOGIN"
//	repeat  -n N -cmd CMD                one login, then N execs of CMD one after the other:
//	                                     "cpu_ms=SERVER-CPU-PER-EXEC threads=T"
//	hold    -n N                         N logged-in connections, held until standard input ends:
//	                                     prints "held N" once all are up
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"golang.org/x/crypto/ssh"
)

var (
	addr    = flag.String("addr", "127.0.0.1:22", "server address")
	user    = flag.String("user", "bench", "user name")
	keyFile = flag.String("key", "", "private key file (unencrypted)")
	pid     = flag.Int("pid", 0, "server process whose CPU is read")
	clients = flag.Int("clients", 8, "clients at once (logins)")
	per     = flag.Int("per", 25, "logins per client (logins)")
	n       = flag.Int("n", 200, "execs (repeat) or connections (hold)")
	cmd     = flag.String("cmd", "info", "exec command")
	kex     = flag.String("kex", "curve25519-sha256", "key exchange")
)

// cpuTicks is the server's user+system time in clock ticks, with that of its
// reaped children (fields 14 to 17: a forking server's connections).
func cpuTicks() int64 {
	if *pid == 0 {
		return 0
	}
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", *pid))
	if err != nil {
		fail(err)
	}
	s := string(b)
	f := strings.Fields(s[strings.LastIndexByte(s, ')')+2:])
	u, _ := strconv.ParseInt(f[11], 10, 64)
	st, _ := strconv.ParseInt(f[12], 10, 64)
	cu, _ := strconv.ParseInt(f[13], 10, 64)
	cs, _ := strconv.ParseInt(f[14], 10, 64)
	return u + st + cu + cs
}

// Clock ticks per second: USER_HZ, 100 on every Linux this runs on.
const hz = 100

func statusField(name string) string {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", *pid))
	if err != nil {
		return "?"
	}
	for _, line := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(line, name+":") {
			return strings.TrimSpace(line[len(name)+1:])
		}
	}
	return "?"
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "loadclient:", err)
	os.Exit(1)
}

func config() *ssh.ClientConfig {
	pem, err := os.ReadFile(*keyFile)
	if err != nil {
		fail(err)
	}
	signer, err := ssh.ParsePrivateKey(pem)
	if err != nil {
		fail(err)
	}
	return &ssh.ClientConfig{
		User:            *user,
		Auth:            []ssh.AuthMethod{ssh.PublicKeys(signer)},
		HostKeyCallback: ssh.InsecureIgnoreHostKey(),
		// Every server here has an Ed25519 host key (dropbear fails on
		// an offer it lacks the key for).
		HostKeyAlgorithms: []string{ssh.KeyAlgoED25519},
		Config:          ssh.Config{KeyExchanges: []string{*kex}},
		Timeout:         10 * time.Second,
	}
}

func exec(c *ssh.Client, command string) error {
	s, err := c.NewSession()
	if err != nil {
		return err
	}
	defer s.Close()
	out, err := s.StdoutPipe()
	if err != nil {
		return err
	}
	if err := s.Start(command); err != nil {
		return err
	}
	if _, err := io.Copy(io.Discard, out); err != nil {
		return err
	}
	return s.Wait()
}

func login(cfg *ssh.ClientConfig) (*ssh.Client, error) {
	return ssh.Dial("tcp", *addr, cfg)
}

func logins(cfg *ssh.ClientConfig) {
	var fails atomic.Int64
	var wg sync.WaitGroup
	c0 := cpuTicks()
	t0 := time.Now()
	for i := 0; i < *clients; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for j := 0; j < *per; j++ {
				c, err := login(cfg)
				if err == nil {
					err = exec(c, *cmd)
					c.Close()
				}
				if err != nil {
					if fails.Add(1) == 1 {
						fmt.Fprintln(os.Stderr, "loadclient: first failure:", err)
					}
				}
			}
		}()
	}
	wg.Wait()
	el := time.Since(t0).Seconds()
	// The server notices the last close a moment after the client.
	time.Sleep(100 * time.Millisecond)
	total := *clients * *per
	cpu := float64(cpuTicks()-c0) * 1000 / hz / float64(total)
	fmt.Printf("rate=%.1f fails=%d cpu_ms=%.3f\n", float64(total)/el, fails.Load(), cpu)
}

func repeat(cfg *ssh.ClientConfig) {
	c, err := login(cfg)
	if err != nil {
		fail(err)
	}
	defer c.Close()
	// One exec first, so that the round measures the steady state.
	if err := exec(c, *cmd); err != nil {
		fail(err)
	}
	c0 := cpuTicks()
	for i := 0; i < *n; i++ {
		if err := exec(c, *cmd); err != nil {
			fail(fmt.Errorf("exec %d: %w", i, err))
		}
	}
	cpu := float64(cpuTicks()-c0) * 1000 / hz / float64(*n)
	fmt.Printf("cpu_ms=%.3f threads=%s\n", cpu, statusField("Threads"))
}

func hold(cfg *ssh.ClientConfig) {
	var conns []*ssh.Client
	for i := 0; i < *n; i++ {
		var c *ssh.Client
		var err error
		// Admission lets only a few handshakes of one address wait at once:
		// one after the other, a refused one tried again.
		for try := 0; try < 50; try++ {
			if c, err = login(cfg); err == nil {
				break
			}
			time.Sleep(20 * time.Millisecond)
		}
		if err != nil {
			fail(fmt.Errorf("connection %d: %w", i, err))
		}
		conns = append(conns, c)
	}
	fmt.Printf("held %d\n", len(conns))
	io.Copy(io.Discard, bufio.NewReader(os.Stdin))
	for _, c := range conns {
		c.Close()
	}
}


func main() {
	flag.Usage = func() {
		fmt.Fprintln(os.Stderr, "usage: loadclient -addr HOST:PORT -key FILE -pid PID logins|repeat|hold [flags]")
		flag.PrintDefaults()
	}
	flag.Parse()
	if flag.NArg() < 1 {
		flag.Usage()
		os.Exit(2)
	}
	mode := flag.Arg(0)
	// Flags may also follow the mode.
	flag.CommandLine.Parse(flag.Args()[1:])
	cfg := config()
	switch mode {
	case "logins":
		logins(cfg)
	case "repeat":
		repeat(cfg)
	case "hold":
		hold(cfg)
	default:
		flag.Usage()
		os.Exit(2)
	}
}
